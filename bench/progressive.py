#!/usr/bin/python3
"""Progressive JPEGs beside their baseline twins, whole process, against the other tools.

Each progressive file has a baseline twin with the same coefficients (jpegtran
rewrites one as the other without loss), so a row's two files differ in their
coding alone. Every command of a case runs once per round, interleaved and
turned as in compare.py; figures are medians (time over the rounds, peak
resident memory over 3 separate runs).

  bench/progressive.py [--rounds N] [--cli build/lumetta] [--work DIR] [--single-thread] [CASE...]

Cases: thumb-256 (CreateThumbnail 256 x 256) and resize-1280 (ResizeImage 1280, compression 25,
quality 75), each over the pairs:
  kleiber   the photograph, 6028 x 3391 (20.4 MP), baseline, and made progressive by jpegtran
  flow      the Flow wallpaper of Debian's plasma-workspace-wallpapers, 5120 x 2880, progressive,
            and its baseline twin
  sea       Infinite-Sea_by_Aury88.jpg of lomiri-wallpapers, 4096 x 4096, progressive, and its twin

sharp runs from bench/sharp/node_modules (npm install there); without it its rows are left out.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402  (its runner, its environment)

PAIRS = {
    "kleiber": ("/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg", "baseline"),
    "flow": ("/usr/share/wallpapers/Flow/contents/images/5120x2880.jpg", "progressive"),
    "sea": ("/usr/share/backgrounds/Infinite-Sea_by_Aury88.jpg", "progressive"),
}

SHARP = ("const sharp = require('sharp'); const [, i, o, s, q] = process.argv; "
         "sharp(i).resize(+s, +s, { fit: 'inside' }).flatten({ background: '#ffffff' })"
         ".jpeg({ quality: +q }).toFile(o).catch(() => process.exit(1));")


def prepare(work):
    """The two files of each pair: name -> (baseline, progressive)."""
    os.makedirs(work, exist_ok=True)
    files = {}
    for name, (source, coding) in PAIRS.items():
        base, prog = os.path.join(work, name + "-base.jpg"), os.path.join(work, name + "-prog.jpg")
        if not os.path.exists(source):
            print("left out %s: %s is not installed" % (name, source))
            continue
        mine, twin = (base, prog) if coding == "baseline" else (prog, base)
        if not os.path.exists(mine):
            shutil.copyfile(source, mine)
        if not os.path.exists(twin):
            flags = ["-progressive"] if twin == prog else []
            subprocess.run(["jpegtran"] + flags + ["-copy", "all", "-outfile", twin, mine], check=True)
        files[name] = (base, prog)
    return files


def commands(cli, case, path, out, sharp_modules):
    """The tools' commands for one file: (label, command)."""
    o = lambda tool: os.path.join(out, tool + ".jpg")
    if case == "thumb-256":
        side, q = 256, 75
        result = [("lumetta", [cli, "CreateThumbnail", path, o("l"), 256, 256])]
    else:
        side, q = 1280, 75
        result = [("lumetta", [cli, "ResizeImage", path, o("l"), 1280, 1280, 25])]
    result += [
        ("vipsthumbnail", ["vipsthumbnail", path, "-s", str(side), "-o", o("v") + "[Q=%d]" % q]),
        # -size lets GraphicsMagick's JPEG reader decode at the largest scale that still covers twice the side
        ("gm", ["gm", "convert", "-size", "%dx%d" % (2 * side, 2 * side), path, "-thumbnail",
                "%dx%d" % (side, side), "-quality", str(q), o("g")]),
    ]
    if sharp_modules:
        result.append(("sharp", ["node", "-e", SHARP, path, o("s"), str(side), str(q)]))
    return [(label, [str(a) for a in command]) for label, command in result]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cli", default=os.path.join(HERE, "..", "build", "lumetta"))
    parser.add_argument("--work", default="/tmp/lumetta-bench/progressive")
    parser.add_argument("--single-thread", action="store_true", help="hold the other tools to one thread")
    parser.add_argument("case", nargs="*")
    args = parser.parse_args()
    if args.single_thread:
        compare.ENV.update(compare.SINGLE_THREAD)
    sharp_modules = os.path.join(HERE, "sharp", "node_modules")
    if os.path.isdir(os.path.join(sharp_modules, "sharp")):
        compare.ENV["NODE_PATH"] = sharp_modules
    else:
        print("sharp left out: no %s/sharp (npm install in bench/sharp)" % sharp_modules)
        sharp_modules = None
    files = prepare(args.work)
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    cli = os.path.abspath(args.cli)
    for case in args.case or ["thumb-256", "resize-1280"]:
        for name, (base, prog) in files.items():
            runs = []  # (tool, coding, command)
            for coding, path in (("baseline", base), ("progressive", prog)):
                for label, command in commands(cli, case, path, out, sharp_modules):
                    runs.append((label, coding, command))
            times = {(l, c): [] for l, c, _ in runs}
            peaks = {(l, c): [] for l, c, _ in runs}
            for label, coding, command in runs:  # warm the page cache
                compare.run(command)
            for r in range(args.rounds):
                for label, coding, command in runs[r % len(runs):] + runs[:r % len(runs)]:
                    times[(label, coding)].append(compare.run(command))
            for r in range(3):
                for label, coding, command in runs:
                    peaks[(label, coding)].append(compare.peak(command))
            t = {k: statistics.median(v) for k, v in times.items()}
            m = {k: statistics.median(v) / 1024 for k, v in peaks.items()}
            print("%s %s (%d rounds, medians)" % (case, name, args.rounds))
            for label in dict.fromkeys(l for l, _, _ in runs):
                b, p = (label, "baseline"), (label, "progressive")
                line = "  %-14s baseline %7.1f ms %6.1f MB   progressive %7.1f ms %6.1f MB   prog/base %.2f time %.2f peak" % (
                    label, t[b] * 1000, m[b], t[p] * 1000, m[p], t[p] / t[b], m[p] / m[b])
                if label != "lumetta":
                    line += "   lumetta/%s progressive %.2f time %.2f peak" % (
                        label, t[("lumetta", "progressive")] / t[p], m[("lumetta", "progressive")] / m[p])
                print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
