#!/usr/bin/python3
"""WebP targets against our JPEG, through the library in this process, one
call at a time: ResizeImage 1280 (no quality given) and CreateThumbnail
256 of each photograph to .jpg and to .webp. For each: the bytes, the
structural similarity (skimage, RGB) with the library's own lossless
output of the same call (the pixels before any coding), the time of the
whole call (best of 5), and for ResizeImage the WebP quality whose
similarity first meets the JPEG's (qualities 30..100 in steps of 2, given
as ResizeImage's compression) with its bytes.

  bench/webp_choices.py build/liblumetta.so /usr/share/backgrounds/*.jpg
"""
import ctypes
import os
import sys
import tempfile
import time

import numpy as np
from PIL import Image
from skimage.metrics import structural_similarity


def main():
    lib = ctypes.CDLL(sys.argv[1])
    photos = sys.argv[2:]

    def call(fn, src, dst, *args):
        wide = [ctypes.c_char_p((s + "\0").encode("utf-16-le")) for s in (src, dst)]
        return getattr(lib, fn)(*wide, *[ctypes.c_int32(a) for a in args])

    def timed(fn, src, dst, *args):
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            if call(fn, src, dst, *args) != 1:
                raise SystemExit(f"{fn} {src} {dst} failed")
            best = min(best, time.perf_counter() - start)
        return best

    def similarity(reference, path):
        with Image.open(path) as im:
            return structural_similarity(reference, np.asarray(im.convert("RGB")), channel_axis=2, data_range=255)

    work = tempfile.mkdtemp()
    for fn, args in (("ResizeImage", (1280, 1280, -1)), ("CreateThumbnail", (256, 256))):
        for photo in photos:
            reference = os.path.join(work, "reference.png")
            call(fn, photo, reference, *args)
            with Image.open(reference) as im:
                pixels = np.asarray(im.convert("RGB"))
            out = {}
            for ext in ("jpg", "webp"):
                target = os.path.join(work, "out." + ext)
                seconds = timed(fn, photo, target, *args)
                out[ext] = (os.path.getsize(target), similarity(pixels, target), seconds)
            (jb, js, jt), (wb, ws, wt) = out["jpg"], out["webp"]
            line = (f"{fn} {os.path.basename(photo)}: jpg {jb} B ssim {js:.4f} {jt * 1000:.1f} ms; "
                    f"webp {wb} B ({wb / jb:.2f}x) ssim {ws:.4f} {wt * 1000:.1f} ms ({wt / jt:.1f}x)")
            if fn == "ResizeImage":
                target = os.path.join(work, "q.webp")
                for q in range(30, 101, 2):
                    call(fn, photo, target, 1280, 1280, 100 - q)
                    if similarity(pixels, target) >= js:
                        line += f"; equal ssim at quality {q}: {os.path.getsize(target) / jb:.2f}x"
                        break
            print(line, flush=True)


if __name__ == "__main__":
    main()
