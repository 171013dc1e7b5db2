#!/usr/bin/python3
"""Codec throughput and header reads of lumetta against libvips, Pillow and
ImageMagick, in one run.

  bench/compare_codecs.py [--rounds N] [--cli build/lumetta]
                          [--bench build/bench/codec_bench] [--work DIR] [CASE...]

Cases (all by default):
  decode-<fmt>   jpeg png gif tiff bmp webp: the 14-megapixel photograph in
                 that format decoded and written out uncompressed:
                   lumetta  CopyImageEx FILE out.bmp
                   vips     vips copy FILE out.v     (libvips' raw format)
                   pillow   Image.open(FILE).load(); save(out.bmp)
  encode-<fmt>   jpeg png gif tiff bmp: the same pixels, read uncompressed
                 (kleiber-14mp.bmp, for vips kleiber-14mp.v) and encoded.
  info-<file>    the header only (size and resolution), on a thumbnail, the
                 14-megapixel and a 200-megapixel JPEG and PNG:
                   lumetta  GetImageInfo FILE
                   vips     vipsheader FILE
                   identify identify -ping FILE

Every round runs each command once as its own process, the commands
interleaved and their order turned each round, so that a change of machine
load hits them alike. For decode and encode the same round also runs the two
in-process measurements: codec_bench (Google Benchmark, the one case) and a
Pillow process that times Image.open().load() or save() into memory in a
loop. Each figure is the median over the rounds; ratios are lumetta's median
divided by the other's. Peak memory (maximum resident set, /usr/bin/time %M)
comes from three separate runs of each command.

The inputs are made once in the work directory (default /tmp/lumetta-bench,
shared with bench/compare.py, whose files it reuses):
  kleiber-14mp.{png,jpg}        4992 x 2808, from bench/compare.py
  kleiber-14mp.{gif,bmp,webp}   the same pixels by Pillow (WebP quality 80)
  kleiber-14mp.tif              by libvips: LZW with horizontal predictor
  kleiber-14mp.v                libvips' raw format, the encode input for vips
  kleiber-thumb.{jpg,png}       160 x 90
  kleiber-200mp.{jpg,png}       16000 x 12500 (200.0 MP; the photograph
                                 stretched), by libvips, which streams and so
                                 needs little memory
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

PY = "/usr/bin/python3"
DECODE_FORMATS = ["jpeg", "png", "gif", "tiff", "bmp", "webp"]
ENCODE_FORMATS = ["jpeg", "png", "gif", "tiff", "bmp"]
SUFFIX = {"jpeg": "jpg", "png": "png", "gif": "gif", "tiff": "tif", "bmp": "bmp", "webp": "webp"}
# Encoder settings made alike where the tools allow it: JPEG quality 75 with
# optimised Huffman tables (4:2:0 by default everywhere), PNG zlib level 4
# with adaptive filters, TIFF LZW (Pillow has no predictor).
VIPS_SAVE = {"jpeg": "[Q=75,optimize_coding]", "png": "[compression=4,filter=all]", "gif": "",
             "tiff": "[compression=lzw,predictor=horizontal]", "bmp": ""}
PIL_SAVE = {"jpeg": {"format": "JPEG", "quality": 75, "optimize": True},
            "png": {"format": "PNG", "compress_level": 4},
            "gif": {"format": "GIF"},
            "tiff": {"format": "TIFF", "compression": "tiff_lzw"},
            "bmp": {"format": "BMP"}}

# One Pillow process: decode a file (and write it as BMP), or encode a BMP's
# pixels into a file with the given options.
PIL_WHOLE = r"""
import json, sys
from PIL import Image
mode, src, dst, opts = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
im = Image.open(src)
im.load()
im.save(dst, **opts)
"""
# Pillow timing itself: the median of a loop of decodes (open + load) or of
# encodes into memory, for at least `budget` seconds and three passes.
PIL_INPROCESS = r"""
import io, json, statistics, sys, time
from PIL import Image
mode, src, opts, budget = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), float(sys.argv[4])
if mode == "encode":
    pixels = Image.open(src)
    pixels.load()
times = []
begin = time.perf_counter()
while len(times) < 3 or time.perf_counter() - begin < budget:
    t = time.perf_counter()
    if mode == "decode":
        im = Image.open(src)
        im.load()
    else:
        pixels.save(io.BytesIO(), **opts)
    times.append(time.perf_counter() - t)
print(statistics.median(times))
"""


def wall(command):
    """Wall seconds of one process; RuntimeError when it fails."""
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError("exit status %d: %s" % (done.returncode, " ".join(command)))
    return elapsed


def peak_kb(command):
    """Maximum resident set of one process, in kilobytes (GNU time's %M)."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def vips_run(args, work):
    subprocess.run(["vips"] + args, check=True, cwd=work)


def prepare(work):
    files = compare.prepare(work)
    p = lambda name: os.path.join(work, name)
    png, photo = files["kleiber-14mp.png"], files["kleiber.jpg"]
    from PIL import Image
    needed = [p("kleiber-14mp." + s) for s in ("gif", "bmp", "webp")]
    if not all(map(os.path.exists, needed)):
        with Image.open(png) as im:
            im.load()
            im.save(p("kleiber-14mp.bmp"))
            im.save(p("kleiber-14mp.webp"), quality=80)
            im.save(p("kleiber-14mp.gif"))
    if not os.path.exists(p("kleiber-14mp.tif")):
        vips_run(["tiffsave", png, p("kleiber-14mp.tif"), "--compression", "lzw", "--predictor", "horizontal"],
                 work)
    if not os.path.exists(p("kleiber-14mp.v")):
        vips_run(["copy", png, p("kleiber-14mp.v")], work)
    if not os.path.exists(p("kleiber-thumb.png")):
        with Image.open(photo) as im:
            small = im.convert("RGB").resize((160, 90), Image.LANCZOS)
        small.save(p("kleiber-thumb.jpg"), quality=90)
        small.save(p("kleiber-thumb.png"))
    if not os.path.exists(p("kleiber-200mp.jpg")):
        # 16000 x 12500: within identify's default per-side limit (16KP, 16000).
        vips_run(["resize", photo, p("kleiber-200mp.jpg") + "[Q=85]", "2.65428", "--vscale", "3.68623"], work)
    if not os.path.exists(p("kleiber-200mp.png")):
        vips_run(["copy", p("kleiber-200mp.jpg"), p("kleiber-200mp.png") + "[compression=1]"], work)
    return p


def whole_commands(case, cli, p, out):
    kind, what = case.split("-", 1)
    lum = lambda *args: [cli] + [str(a) for a in args]
    if kind == "decode":
        src = p("kleiber-14mp." + SUFFIX[what])
        return [
            ("lumetta", lum("CopyImageEx", src, os.path.join(out, "l.bmp"))),
            ("vips", ["vips", "copy", src, os.path.join(out, "v.v")]),
            ("pillow", [PY, "-c", PIL_WHOLE, "decode", src, os.path.join(out, "p.bmp"), '{"format": "BMP"}']),
        ]
    if kind == "encode":
        s = SUFFIX[what]
        return [
            ("lumetta", lum("CopyImageEx", p("kleiber-14mp.bmp"), os.path.join(out, "l." + s))),
            ("vips", ["vips", "copy", p("kleiber-14mp.v"), os.path.join(out, "v." + s) + VIPS_SAVE[what]]),
            ("pillow", [PY, "-c", PIL_WHOLE, "encode", p("kleiber-14mp.bmp"), os.path.join(out, "p." + s),
                        json.dumps(PIL_SAVE[what])]),
        ]
    src = p("kleiber-" + what)
    return [
        ("lumetta", lum("GetImageInfo", src)),
        ("vipsheader", ["vipsheader", src]),
        ("identify", ["identify", "-ping", src]),
    ]


def in_process(case, bench, p, budget):
    """The two in-process measurements of a decode or encode case: label,
    a function giving one round's seconds per operation."""
    kind, what = case.split("-", 1)
    name = "^%s/%s$" % (kind.capitalize(), what)

    def ours():
        done = subprocess.run([bench, "--benchmark_filter=" + name, "--benchmark_format=json",
                               "--benchmark_min_time=%g" % budget], capture_output=True, text=True, check=True)
        result = json.loads(done.stdout)["benchmarks"][0]
        if result.get("error_occurred"):
            raise RuntimeError(result.get("error_message"))
        return result["real_time"] / 1000.0  # the cases report milliseconds

    if kind == "decode":
        args = ["decode", p("kleiber-14mp." + SUFFIX[what]), "{}"]
    else:
        args = ["encode", p("kleiber-14mp.bmp"), json.dumps(PIL_SAVE[what])]

    def pillow():
        done = subprocess.run([PY, "-c", PIL_INPROCESS] + args + [str(budget)], capture_output=True, text=True,
                              check=True)
        return float(done.stdout)

    return [("lumetta in process", ours), ("pillow in process", pillow)]


def output_size(case, label, out):
    kind, what = case.split("-", 1)
    prefix = {"lumetta": "l.", "vips": "v.", "pillow": "p."}.get(label)
    if kind != "encode" or not prefix:
        return ""
    path = os.path.join(out, prefix + SUFFIX[what])
    return "  %6.2f MB out" % (os.path.getsize(path) / 1e6) if os.path.exists(path) else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cli", default=os.path.join(compare.HERE, "..", "build", "lumetta"))
    parser.add_argument("--bench", default=os.path.join(compare.HERE, "..", "build", "bench", "codec_bench"))
    parser.add_argument("--budget", type=float, default=0.5, help="seconds of each in-process measurement")
    parser.add_argument("--work", default="/tmp/lumetta-bench")
    parser.add_argument("case", nargs="*")
    args = parser.parse_args()
    p = prepare(args.work)
    out = os.path.join(args.work, "out-codecs")
    os.makedirs(out, exist_ok=True)
    os.environ["LUMETTA_BENCH_DIR"] = args.work
    cli, bench = os.path.abspath(args.cli), os.path.abspath(args.bench)
    all_cases = (["decode-" + f for f in DECODE_FORMATS] + ["encode-" + f for f in ENCODE_FORMATS] +
                 ["info-" + f for f in ("thumb.jpg", "14mp.jpg", "200mp.jpg", "thumb.png", "14mp.png",
                                        "200mp.png")])
    print("load average at start: %.1f %.1f %.1f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))
    for case in args.case or all_cases:
        whole = whole_commands(case, cli, p, out)
        inner = [] if case.startswith("info-") else in_process(case, bench, p, args.budget)
        refused = []
        for label, command in whole:  # warm the page cache and the tools' own caches
            try:
                wall(command)
            except RuntimeError:  # a tool that can't read the file: reported, not timed
                refused.append(label)
        whole = [(label, command) for label, command in whole if label not in refused]
        steps = [(label, lambda c=command: wall(c)) for label, command in whole] + inner
        times = {label: [] for label, _ in steps}
        for r in range(args.rounds):
            for label, step in steps[r % len(steps):] + steps[:r % len(steps)]:
                times[label].append(step())
        peaks = {label: statistics.median(peak_kb(command) for _ in range(3)) for label, command in whole}
        print("%s (%d rounds, medians; load %.1f)" % (case, args.rounds, os.getloadavg()[0]))
        for group, ours in (([l for l, _ in whole], "lumetta"), ([l for l, _ in inner], "lumetta in process")):
            base = statistics.median(times[ours]) if ours in times else None
            for label in group:
                t = statistics.median(times[label])
                line = "  %-20s %9.2f ms" % (label, t * 1000)
                if label in peaks:
                    line += " %7.1f MB" % (peaks[label] / 1024)
                if label != ours and base is not None:
                    line += "  lumetta/%s time %.2f" % (label.split()[0], base / t)
                    if label in peaks and ours in peaks:
                        line += "  peak RSS %.2f" % (peaks[ours] / peaks[label])
                print(line + output_size(case, label, out))
        for label in refused:
            print("  %-20s fails" % label)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
