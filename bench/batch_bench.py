#!/usr/bin/env python3
"""Batch command line against vipsthumbnail/vips and gm mogrify, all cores busy.

Every tool gets the same folder of photographs from Debian's wallpaper and
background packages (bench/setup.sh installs them) and the same number of
processes or threads: `lumetta thumbnail|resize|convert -j N` runs its calls
in one process, the peers run through `xargs -P N`, a few files per process.
The runs are interleaved (each round runs every tool once, in a rotating
order) so a change in the machine's load falls on all of them alike, and the
ratios are taken round by round. While each run goes, /proc/stat tells how
many cores the rest of the machine kept busy; that figure is reported too.

  bench/batch_bench.py --lumetta build/lumetta [--rounds 5] [--jobs N] [--ops thumbnail,resize,convert]

Prints a Markdown table: median wall seconds of each tool, lumetta's ratio to
each peer (median over the rounds, min..max), the load from elsewhere.
"""
import argparse
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOTS = ["/usr/share/wallpapers", "/usr/share/backgrounds"]
EXTENSIONS = (".jpg", ".jpeg", ".png", ".webp")


def corpus(folder, minimum):
    """Copies every distinct image under ROOTS into folder; when there are
    fewer than `minimum`, the set again under other names until there are
    enough. Returns (files, distinct)."""
    seen, sources = set(), []
    for root in ROOTS:
        for dirpath, _, names in sorted(os.walk(root)):
            for name in sorted(names):
                path = os.path.join(dirpath, name)
                if not name.lower().endswith(EXTENSIONS) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    digest = hashlib.sha1(f.read()).hexdigest()
                if digest not in seen:
                    seen.add(digest)
                    sources.append(path)
    if not sources:
        sys.exit("no photographs under %s: run bench/setup.sh" % " ".join(ROOTS))
    os.makedirs(folder)
    count, copy = 0, 0
    while count < minimum or copy == 0:
        copy += 1
        for i, path in enumerate(sources):
            stem, ext = os.path.splitext(os.path.basename(path))
            name = "%03d_%s%s%s" % (i, stem, "" if copy == 1 else "_%d" % copy, ext.lower())
            shutil.copyfile(path, os.path.join(folder, name))
            count += 1
    return count, len(sources)


def commands(op, lumetta, photos, out, jobs):
    """The command lines of each tool for one operation, as shell text."""
    q = lambda s: "'" + s.replace("'", "'\\''") + "'"
    # From inside the folder: mogrify's -output-directory keeps the path it is given.
    files = "cd %s && find . -type f -print0 | xargs -0 -P %d -n 4" % (q(photos), jobs)
    if op == "thumbnail":  # fit into 128x128, JPEG at each tool's default quality
        return {
            "lumetta": "%s thumbnail -j %d -s 128 -o %s %s" % (q(lumetta), jobs, q(out + "/%s.jpg"), q(photos)),
            "vipsthumbnail": "%s vipsthumbnail -s 128 -o %s" % (files, q(out + "/%s.jpg")),
            "gm mogrify": "%s gm mogrify -output-directory %s -size 256x256 -thumbnail 128x128 -format jpg"
                          % (files, q(out)),
        }
    if op == "resize":  # fit into 800x800, JPEG quality 85
        return {
            "lumetta": "%s resize -j %d -s 800 -q 85 -o %s %s" % (q(lumetta), jobs, q(out + "/%s.jpg"), q(photos)),
            "vipsthumbnail": "%s vipsthumbnail -s 800 -o %s" % (files, q(out + "/%s.jpg[Q=85]")),
            "gm mogrify": "%s gm mogrify -output-directory %s -resize 800x800 -quality 85 -format jpg"
                          % (files, q(out)),
        }
    if op == "convert":  # the whole image as PNG
        one = files.replace("-n 4", "-n 1")
        return {
            "lumetta": "%s convert -j %d -o %s %s" % (q(lumetta), jobs, q(out + "/%s.png"), q(photos)),
            "vips copy": "%s sh -c 'f=${1##*/}; exec vips copy \"$1\" %s/\"${f%%.*}\".png' _" % (one, q(out)),
            "gm mogrify": "%s gm mogrify -output-directory %s -format png" % (files, q(out)),
        }
    raise ValueError(op)


def busy_jiffies():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle + iowait
    return sum(fields[:8]) - idle


def run(shell, out):
    """Wall seconds of one run, and the cores the rest of the machine kept busy."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    tick = os.sysconf("SC_CLK_TCK")
    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    before_busy = busy_jiffies()
    start = time.perf_counter()
    done = subprocess.run(["sh", "-c", shell], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    busy = (busy_jiffies() - before_busy) / tick
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    ours = (after.ru_utime - before_children.ru_utime) + (after.ru_stime - before_children.ru_stime)
    written = len(os.listdir(out))
    if done.returncode != 0:
        sys.stderr.write("exit %d: %s\n%s\n" % (done.returncode, shell, done.stderr.decode(errors="replace")[-2000:]))
    return wall, max(0.0, busy - ours) / wall, written


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--lumetta", default="build/lumetta")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--ops", default="thumbnail,resize,convert")
    parser.add_argument("--minimum", type=int, default=200, help="files in the folder at the least")
    parser.add_argument("--work", help="folder to work in (default: a new temporary one)")
    args = parser.parse_args()
    lumetta = os.path.abspath(args.lumetta)
    for tool in ("vipsthumbnail", "vips", "gm"):
        if not shutil.which(tool):
            sys.exit("%s is missing: run bench/setup.sh" % tool)

    work = args.work or tempfile.mkdtemp(prefix="lumetta-batch-")
    photos = os.path.join(work, "photos")
    shutil.rmtree(photos, ignore_errors=True)
    files, distinct = corpus(photos, args.minimum)
    size = sum(os.path.getsize(os.path.join(photos, n)) for n in os.listdir(photos))
    print("%d files (%d distinct images, %.0f MB), %d jobs, %d rounds, %d cores"
          % (files, distinct, size / 1e6, args.jobs, args.rounds, os.cpu_count()))
    print()
    print("| operation | tool | wall s (median) | files written | lumetta / tool (median, min..max) "
          "| other load, cores |")
    print("|---|---|---|---|---|---|")
    for op in args.ops.split(","):
        out = os.path.join(work, "out")
        cmds = commands(op, lumetta, photos, out, args.jobs)
        names = list(cmds)
        walls = {n: [] for n in names}
        loads = {n: [] for n in names}
        written = {}
        for name in names:  # warm-up: page cache, first-run costs
            run(cmds[name], out)
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                wall, load, count = run(cmds[name], out)
                walls[name].append(wall)
                loads[name].append(load)
                written[name] = count
        for name in names:
            ratios = [a / b for a, b in zip(walls["lumetta"], walls[name])]
            ratio = "" if name == "lumetta" else "%.2f (%.2f..%.2f)" % (
                statistics.median(ratios), min(ratios), max(ratios))
            print("| %s | %s | %.2f | %d | %s | %.1f |" % (
                op, name, statistics.median(walls[name]), written[name], ratio, statistics.median(loads[name])))
        sys.stdout.flush()
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
