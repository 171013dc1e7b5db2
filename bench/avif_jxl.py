#!/usr/bin/python3
"""AVIF and JPEG XL output against our JPEG: bytes at equal SSIM, encode time,
and the lossless recompression of JPEG files into JPEG XL.

For each photograph (JPEG files; by default those of Debian's wallpaper
packages in /usr/share/backgrounds):
- ResizeImage to a 1280 box, written as PNG: the reference.
- The same resize as JPEG at the default quality (compression 25, quality
  75): its bytes and its SSIM against the reference.
- The same resize as AVIF and JPEG XL at the default quality, and at the
  lowest quality (compression searched) whose SSIM is at least the JPEG's:
  the bytes there, against the JPEG's.
- The time of the resize in each format, the median of --rounds calls
  (the decode of the photograph and the resampling are the same in each).
- CopyImageEx of the 1280 PNG reference (a lossless source) into each
  format: lossless JPEG XL and AVIF at its high quality, bytes against the
  PNG's and time.
- CopyImageEx of the photograph itself to .jxl: its bytes against the
  original's, and djxl's JPEG back from it compared byte for byte.

SSIM: of the luma (BT.601 weights), 8 x 8 windows at every position, the
usual constants. Each output is read back by Pillow (JPEG, PNG), heif-convert
(AVIF) or djxl (JPEG XL).

  bench/avif_jxl.py --cli build/lumetta --count 10
"""
import argparse
import glob
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
from PIL import Image


def luma(path):
    with Image.open(path) as im:
        a = np.asarray(im.convert("RGB"), dtype=np.float64)
    return 0.299 * a[..., 0] + 0.587 * a[..., 1] + 0.114 * a[..., 2]


def box(x, k=8):
    c = np.cumsum(np.cumsum(np.pad(x, ((1, 0), (1, 0))), 0), 1)
    return (c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]) / (k * k)


def ssim(a, b):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    ma, mb = box(a), box(b)
    va, vb, cov = box(a * a) - ma * ma, box(b * b) - mb * mb, box(a * b) - ma * mb
    return float((((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2))).mean())


def readable(path, work):
    """A PNG or JPEG Pillow reads for the file."""
    ext = os.path.splitext(path)[1]
    if ext in (".png", ".jpg"):
        return path
    png = os.path.join(work, "back.png")
    tool = {".avif": ["heif-convert"], ".jxl": ["djxl"]}[ext]
    subprocess.run(tool + [path, png], check=True, capture_output=True)
    return png


def call(cli, *args):
    start = time.perf_counter()
    subprocess.run([cli] + [str(a) for a in args], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def resize(cli, photo, target, compression):
    call(cli, "ResizeImage", photo, target, 1280, 1280, compression)
    return os.path.getsize(target)


def at_equal_ssim(cli, photo, work, ext, ref, goal):
    """The smallest file of the format whose SSIM reaches goal: bytes, quality."""
    lo, hi, best = 5, 100, None
    while lo <= hi:
        q = (lo + hi) // 2
        out = os.path.join(work, "q" + ext)
        size = resize(cli, photo, out, 100 - q)
        if ssim(ref, luma(readable(out, work))) >= goal:
            best, hi = (size, q), q - 1
        else:
            lo = q + 1
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("photos", nargs="*")
    args = parser.parse_args()
    photos = args.photos or sorted(glob.glob("/usr/share/backgrounds/*.jpg"))[: args.count]
    totals = {k: [] for k in ("jpg", "avif", "jxl", "avif_eq", "jxl_eq", "t_jpg", "t_avif", "t_jxl", "recompress")}
    print("| Photograph | JPEG 75: bytes, SSIM | AVIF default: bytes, SSIM | AVIF at JPEG's SSIM: bytes (quality) "
          "| JPEG XL default: bytes, SSIM | JPEG XL at JPEG's SSIM: bytes (quality) | encode ms JPEG / AVIF / JPEG XL "
          "| JPEG to JPEG XL: ratio, bit-exact | PNG source: AVIF, JPEG XL bytes / PNG's, ms |")
    print("|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        for photo in photos:
            ref_png = os.path.join(work, "ref.png")
            resize(args.cli, photo, ref_png, -1)
            ref = luma(ref_png)
            row = {}
            for ext in (".jpg", ".avif", ".jxl"):
                out = os.path.join(work, "r" + ext)
                size = resize(args.cli, photo, out, 25)
                row[ext] = (size, ssim(ref, luma(readable(out, work))))
                row["t" + ext] = statistics.median(
                    call(args.cli, "ResizeImage", photo, out, 1280, 1280, 25) for _ in range(args.rounds))
                if ext != ".jpg":
                    copy = os.path.join(work, "c" + ext)
                    t = statistics.median(call(args.cli, "CopyImageEx", ref_png, copy) for _ in range(args.rounds))
                    row["l" + ext] = (os.path.getsize(copy) / os.path.getsize(ref_png), t)
            goal = row[".jpg"][1]
            row["avif_eq"] = at_equal_ssim(args.cli, photo, work, ".avif", ref, goal)
            row["jxl_eq"] = at_equal_ssim(args.cli, photo, work, ".jxl", ref, goal)
            jxl = os.path.join(work, "whole.jxl")
            back = os.path.join(work, "back.jpg")
            call(args.cli, "CopyImageEx", photo, jxl)
            subprocess.run(["djxl", jxl, back], check=True, capture_output=True)
            with open(photo, "rb") as a, open(back, "rb") as b:
                exact = a.read() == b.read()
            ratio = os.path.getsize(jxl) / os.path.getsize(photo)
            jb = row[".jpg"][0]
            totals["jpg"].append(jb)
            totals["avif"].append(row[".avif"][0])
            totals["jxl"].append(row[".jxl"][0])
            totals["avif_eq"].append(row["avif_eq"][0] / jb if row["avif_eq"] else float("nan"))
            totals["jxl_eq"].append(row["jxl_eq"][0] / jb if row["jxl_eq"] else float("nan"))
            for ext in ("jpg", "avif", "jxl"):
                totals["t_" + ext].append(row["t." + ext])
            totals["recompress"].append(ratio)

            def eq(key):
                return "%d (%d), %.2fx" % (row[key][0], row[key][1], row[key][0] / jb) if row[key] else "-"

            print("| %s | %d, %.4f | %d, %.4f | %s | %d, %.4f | %s | %.0f / %.0f / %.0f | %.3f, %s "
                  "| %.2f, %.2f; %.0f, %.0f |" % (
                os.path.basename(photo), jb, row[".jpg"][1], row[".avif"][0], row[".avif"][1], eq("avif_eq"),
                row[".jxl"][0], row[".jxl"][1], eq("jxl_eq"), row["t.jpg"] * 1e3, row["t.avif"] * 1e3,
                row["t.jxl"] * 1e3, ratio, "yes" if exact else "NO", row["l.avif"][0], row["l.jxl"][0],
                row["l.avif"][1] * 1e3, row["l.jxl"][1] * 1e3), flush=True)
    n = len(photos)
    print()
    print("%d photographs: AVIF at the JPEG's SSIM %.2fx its bytes (mean of ratios), JPEG XL %.2fx; at the default "
          "quality AVIF %.2fx, JPEG XL %.2fx of the bytes; ResizeImage 1280 (medians summed) "
          "JPEG %.0f ms, AVIF %.0f ms, JPEG XL %.0f ms; JPEG recompressed to JPEG XL %.3fx (mean)" % (
              n, statistics.mean(totals["avif_eq"]), statistics.mean(totals["jxl_eq"]),
              sum(totals["avif"]) / sum(totals["jpg"]), sum(totals["jxl"]) / sum(totals["jpg"]),
              sum(totals["t_jpg"]) * 1e3, sum(totals["t_avif"]) * 1e3, sum(totals["t_jxl"]) * 1e3,
              statistics.mean(totals["recompress"])))


if __name__ == "__main__":
    main()
