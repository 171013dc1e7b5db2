#!/usr/bin/python3
"""WebP, AVIF and JPEG XL targets against our JPEG on the set of
bench/web_set.py (12 photographs, 8 screenshots): file size against SSIM and
encode time, for thumbnails and resizes, and the JPEG XL recompression of
JPEG files; writes the table in markdown.

  bench/web_formats.py [--library build/liblumetta.so.1] [--work DIR] [--cores 2,3]
                       [--rounds 5] [--jobs 3] [--table bench/web-formats.md] [--stand-in]

Operations, each through the library in this process (Python binding):
  thumbnail  CreateThumbnail 256 x 256 (the choices the library makes)
  resize     ResizeImage 1280 x 1280 onto white, compression -1 (its default)
Every format is also written by ResizeImage with the same box at
compressions 100 - Q for the qualities Q of QUALITIES, so that each
picture has a curve of bytes against SSIM per format; a format's bytes
"at JPEG-75's SSIM" are read off its curve (linear in log bytes against
-log10(1 - SSIM)) at the SSIM that our JPEG has at its default.

SSIM: skimage's structural_similarity on the RGB channels (Gaussian window
sigma 1.5, data range 255, the covariance of the whole population), of the
file decoded by a second reader (Pillow for JPEG and WebP, avifdec for AVIF,
djxl for JPEG XL) against the same operation written as PNG by the library:
the pixels the encoder was given.

Times, in this process pinned to --cores, every case interleaved and their
order turned each round, medians per picture over --rounds, outputs in
/dev/shm: the default operation to each format; and the encode alone, the
operation's pixels kept as BMP and written again at their own size by
ResizeImage (compression 25 for photographs, the lossy choice at JPEG's 75;
-1 for screenshots, lossless as their default is) to each format, less the
same to BMP (which only copies rows out).

JPEG XL recompression: CopyImageEx of each JPEG (the twelve photographs as
they are, and the 1280 resizes of all twenty as our JPEG writes them) to
.jxl, djxl back to .jpg, compared byte for byte with the source.

--stand-in writes the formats the library does not write yet with the
command-line encoders (cwebp, heif-enc, cjxl) from the library's PNG, so
that the script can be tried; such figures say so and are not ours.
"""
import argparse
import concurrent.futures
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import web_set  # noqa: E402

FORMATS = ["jpg", "webp", "avif", "jxl"]
NAMES = {"jpg": "JPEG", "webp": "WebP", "avif": "AVIF", "jxl": "JPEG XL"}
QUALITIES = [10, 20, 30, 45, 60, 70, 75, 80, 85, 90, 95]
OPS = {"thumbnail": 256, "resize": 1280}


def load_library(path):
    os.environ["LUMETTA_LIBRARY"] = os.path.abspath(path)
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import lumetta
    return lumetta


def run_op(lib, op, source, target, compression=None):
    """One operation through the library; compression None is the default
    call of the operation (CreateThumbnail has none)."""
    side = OPS[op]
    if op == "thumbnail" and compression is None:
        return lib.create_thumbnail(source, target, side, side)
    return lib.resize_image(source, target, side, side, -1 if compression is None else compression)


def stand_in(fmt, png, target, quality, lossless):
    """A command-line encoder from the library's PNG (development only)."""
    if fmt == "webp":
        cmd = ["cwebp", "-quiet"] + (["-lossless"] if lossless else ["-q", str(quality)]) + [png, "-o", target]
    elif fmt == "avif":
        cmd = ["heif-enc", "-q", str(90 if lossless else quality), "-o", target, png]
    else:
        cmd = ["cjxl", "--quiet", png, target] + (["-d", "0"] if lossless else ["-q", str(quality)])
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return True


class Writer:
    """Writes one operation's output in a format: through the library, or
    for a format it does not write and --stand-in, through a stand-in."""

    def __init__(self, lib, use_stand_in):
        self.lib = lib
        self.use_stand_in = use_stand_in
        self.stood_in = set()

    def write(self, op, source, target, compression=None):
        if run_op(self.lib, op, source, target, compression):
            return True
        fmt = target.rsplit(".", 1)[1]
        if not self.use_stand_in or fmt not in ("webp", "avif", "jxl"):
            return False
        self.stood_in.add(fmt)
        png = target + ".png"
        if not run_op(self.lib, op, source, png, compression):
            return False
        lossy_source = source.lower().endswith((".jpg", ".jpeg"))
        quality = 75 if compression is None or compression < 0 else 100 - compression
        stand_in(fmt, png, target, quality, lossless=compression is None and not lossy_source)
        os.remove(png)
        return True


def decode(path):
    """The file's pixels as RGB by a second reader."""
    fmt = path.rsplit(".", 1)[1]
    if fmt in ("avif", "jxl"):
        png = path + ".dec.png"
        cmd = ["avifdec", path, png] if fmt == "avif" else ["djxl", path, png, "--num_threads=1"]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return decode(png)
        finally:
            os.remove(png)
    with Image.open(path) as im:
        if im.mode in ("RGBA", "LA", "PA") or (im.mode == "P" and "transparency" in im.info):
            im = im.convert("RGBA")
            flat = Image.new("RGBA", im.size, (255, 255, 255, 255))
            im = Image.alpha_composite(flat, im)
        return np.asarray(im.convert("RGB"))


def ssim(ref, got):
    from skimage.metrics import structural_similarity
    if ref.shape != got.shape:
        return float("nan")
    if np.array_equal(ref, got):
        return 1.0
    return float(structural_similarity(ref, got, channel_axis=2, data_range=255, gaussian_weights=True,
                                       sigma=1.5, use_sample_covariance=False))


def webp_kind(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    return "lossless" if b"VP8L" in head[12:] and b"VP8 " not in head[12:] else "lossy"


def measure_point(args):
    """Bytes and SSIM of one written file against its reference."""
    path, ref_path = args
    ref = decode(ref_path)
    got = decode(path)
    s = ssim(ref, got)
    kind = "exact" if s == 1.0 else "lossy"
    if path.endswith(".webp") and kind != "exact":
        kind = webp_kind(path)
    return {"bytes": os.path.getsize(path), "ssim": s, "kind": kind}


def quality_pass(writer, pictures, out, jobs, formats):
    """Writes every picture, operation, format and quality; measures bytes
    and SSIM in --jobs worker processes while the writing goes on."""
    futures = {}
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        for kind, name, source in pictures:
            for op in OPS:
                d = os.path.join(out, op)
                os.makedirs(d, exist_ok=True)
                ref_default = os.path.join(d, "%s.ref.png" % name)
                ref_sweep = os.path.join(d, "%s.refc.png" % name)
                if not run_op(writer.lib, op, source, ref_default):
                    sys.exit("the library wrote no PNG for %s %s" % (op, source))
                run_op(writer.lib, op, source, ref_sweep, 0)
                for fmt in formats:
                    target = os.path.join(d, "%s.default.%s" % (name, fmt))
                    if writer.write(op, source, target):
                        futures[(name, op, fmt, "default")] = pool.submit(measure_point, (target, ref_default))
                    for q in QUALITIES:
                        target = os.path.join(d, "%s.q%d.%s" % (name, q, fmt))
                        if writer.write(op, source, target, 100 - q):
                            futures[(name, op, fmt, q)] = pool.submit(measure_point, (target, ref_sweep))
        return {key: f.result() for key, f in futures.items()}


def time_pass(writer, pictures, out, rounds, formats):
    """Median times per picture and operation: the default call to each
    format and to BMP, and the encode alone: the operation's pixels, kept as
    BMP, written again at their size (ResizeImage, compression 25 for a
    photograph, the lossy choice at quality 75; -1 for a screenshot, whose
    default is lossless as for any lossless source), to each format and to
    BMP. Outputs go to memory-backed /dev/shm where there is one."""
    times = {}
    targets = formats + ["bmp"]
    base = "/dev/shm" if os.path.isdir("/dev/shm") else out
    d = tempfile.mkdtemp(dir=base, prefix="lumetta-web-timing-")
    try:
        for kind, name, source in pictures:
            for op in OPS:
                ref = os.path.join(d, "ref.bmp")
                run_op(writer.lib, op, source, ref, 0)
                with Image.open(ref) as im:
                    w, h = im.size
                compression = 25 if kind == "photo" else -1
                cases = [("op", fmt) for fmt in targets] + [("encode", fmt) for fmt in targets]
                got = {c: [] for c in cases}
                for r in range(rounds):
                    k = r % len(cases)
                    order = cases[k:] + cases[:k]
                    for what, fmt in (order if r % 2 == 0 else order[::-1]):
                        target = os.path.join(d, "t.%s" % fmt)
                        start = time.perf_counter()
                        if what == "op":
                            ok = writer.write(op, source, target)
                        else:
                            ok = writer.lib.resize_image(ref, target, w, h, compression) or (
                                writer.use_stand_in and fmt != "bmp" and writer.write(op, source, target))
                        elapsed = time.perf_counter() - start
                        if ok:
                            got[(what, fmt)].append(elapsed * 1000)
                        if os.path.exists(target):
                            os.remove(target)
                for (what, fmt), xs in got.items():
                    if xs:
                        times[(name, op, fmt if what == "op" else "encode-" + fmt)] = {
                            "median": statistics.median(xs), "min": min(xs), "max": max(xs)}
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return times


def recompression_pass(lib, pictures, quality_dir, out):
    """CopyImageEx of JPEG files to .jxl, back with djxl, compared."""
    d = os.path.join(out, "jxl-recompression")
    os.makedirs(d, exist_ok=True)
    sources = [(name, path) for kind, name, path in pictures if kind == "photo"]
    for kind, name, path in pictures:
        jpg = os.path.join(quality_dir, "resize", "%s.default.jpg" % name)
        if os.path.exists(jpg):
            sources.append(("%s-1280" % name, jpg))
    rows = []
    for name, src in sources:
        jxl = os.path.join(d, name + ".jxl")
        back = os.path.join(d, name + ".back.jpg")
        start = time.perf_counter()
        ok = lib.copy_image(src, jxl)
        ms = (time.perf_counter() - start) * 1000
        if not ok:
            rows.append({"name": name, "source": os.path.getsize(src), "ok": False})
            continue
        res = subprocess.run(["djxl", jxl, back, "--num_threads=1"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        exact = res.returncode == 0 and open(back, "rb").read() == open(src, "rb").read()
        rows.append({"name": name, "source": os.path.getsize(src), "jxl": os.path.getsize(jxl), "ok": True,
                     "exact": exact, "ms": ms})
    return rows


def curve_bytes(points, target_ssim):
    """Bytes read off a curve of (ssim, bytes) points at target_ssim, with
    "" when read, "<=" when even the curve's smallest file has a higher
    SSIM (its bytes are then a bound from above), or None, "above" when no
    point of the curve reaches target_ssim."""
    pts = sorted((p for p in points if 0 < p[0] < 1 and not math.isnan(p[0])), key=lambda p: p[0])
    if not 0 < target_ssim < 1 or not pts:
        return None, "none"
    x = np.array([-math.log10(1 - s) for s, _ in pts])
    y = np.array([math.log(b) for _, b in pts])
    # A curve whose SSIM is not monotonic in its qualities keeps its
    # smallest file for each level.
    y = np.minimum.accumulate(y[::-1])[::-1]
    t = -math.log10(1 - target_ssim)
    if t > x[-1]:
        return None, "above"
    if t <= x[0]:
        return math.exp(y[0]), "<="
    return math.exp(float(np.interp(t, x, y))), ""


def gmean(xs):
    xs = [x for x in xs if x]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else None


def fmt_ratio(x):
    return "n/a" if x is None else "%.2f" % x


SHARP_QUALITIES = {"webp": [30, 45, 60, 70, 75, 80, 85, 90, 95], "avif": [20, 30, 40, 50, 60, 70, 80, 90]}


def sharp_pass(args, pictures, results, out, formats):
    """The Lumetta Node module against sharp's webp() and avif() at their
    defaults, each side in its own fresh Node process held to one CPU
    (--sharp-core) with one libuv thread, sharp on one thread
    (sharp.concurrency(1)) with its cache off; sides interleaved and their
    order turned each round. Lists: the photograph alone and the whole set.
    Bytes at equal SSIM: our default file's bytes over sharp's read off
    sharp's quality curve at our file's SSIM (each side's SSIM against its
    own pixels before the encoder)."""
    script = os.path.join(HERE, "sharp", "web-one.js")
    env = dict(os.environ, UV_THREADPOOL_SIZE="1", LUMETTA_LIBRARY=os.path.abspath(args.library))
    d = os.path.join(out, "sharp")
    os.makedirs(d, exist_ok=True)
    warm = os.path.join(d, "warm.png")
    Image.new("RGB", (32, 32), (128, 128, 128)).save(warm)
    lists = {"photograph": [p for p in pictures if p[1] == "kleiber"], "set": pictures}
    list_files = {}
    for key, pics in lists.items():
        list_files[key] = os.path.join(d, key + ".txt")
        with open(list_files[key], "w") as f:
            f.write("".join(p[2] + "\n" for p in pics))

    def run(side, op, fmt, quality, key, keep, pin=True):
        target = tempfile.mkdtemp(dir=d, prefix="%s-%s-%s-%s-%s-" % (side, op, fmt, quality, key))
        cmd = ["node", "--expose-gc", script, side, op, fmt, str(quality), list_files[key], target, warm]
        res = subprocess.run((["taskset", "-c", args.sharp_core] if pin else []) + cmd, env=env,
                             cwd=os.path.dirname(script), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if res.returncode:
            sys.exit("web-one.js %s %s %s: %s" % (side, op, fmt, res.stderr.strip()))
        got = json.loads(res.stdout)
        if not keep:
            shutil.rmtree(target)
        return got, target

    load = os.getloadavg()[0]
    timing = {}
    kept = {}
    for key in lists:
        for op in OPS:
            for fmt in [f for f in ("webp", "avif") if f in formats]:
                got = {"lumetta": [], "sharp": []}
                for r in range(args.sharp_rounds):
                    for side in (["sharp", "lumetta"] if r % 2 else ["lumetta", "sharp"]):
                        res, target = run(side, op, fmt, "default", key, keep=(r == 0 and key == "set"))
                        got[side].append(res)
                        if r == 0 and key == "set":
                            kept[(side, op, fmt)] = target
                timing[(key, op, fmt)] = got
    # sharp's quality curves and its pixels before the encoder: untimed,
    # so run --jobs at once.
    curves = {}
    todo = []
    fmts = [f for f in ("webp", "avif") if f in formats]
    jobs = [(op, "png", "default") for op in OPS] + [(op, fmt, q) for op in OPS for fmt in fmts
                                                      for q in SHARP_QUALITIES[fmt]]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        dirs = dict(zip(jobs, pool.map(lambda j: run("sharp", j[0], j[1], j[2], "set", keep=True, pin=False)[1],
                                       jobs)))
    for op in OPS:
        ref_dir = dirs[(op, "png", "default")]
        for fmt in fmts:
            for i, p in enumerate(pictures):
                todo.append(((p[1], op, fmt, "default"), (os.path.join(kept[("sharp", op, fmt)], "%d.%s" % (i, fmt)),
                                                          os.path.join(ref_dir, "%d.png" % i))))
            for q in SHARP_QUALITIES[fmt]:
                for i, p in enumerate(pictures):
                    todo.append(((p[1], op, fmt, q), (os.path.join(dirs[(op, fmt, q)], "%d.%s" % (i, fmt)),
                                                      os.path.join(ref_dir, "%d.png" % i))))
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        for key, r in zip([k for k, _ in todo], pool.map(measure_point, [a for _, a in todo], chunksize=4)):
            curves[key] = r
    rows = []
    for (key, op, fmt), got in timing.items():
        total = {side: [sum(x["ms"]) for x in xs] for side, xs in got.items()}
        peak = {side: [x["peakKb"] / 1024 for x in xs] for side, xs in got.items()}
        added = {side: [max(0, x["peakKb"] - x["idleKb"]) / 1024 for x in xs] for side, xs in got.items()}
        ratios, ours, theirs = [], [], []
        for kind, name, _ in lists[key]:
            mine = results.get((name, op, fmt, "default"))
            if not mine or kind != "photo":
                continue
            curve = [(curves[(name, op, fmt, q)]["ssim"], curves[(name, op, fmt, q)]["bytes"])
                     for q in SHARP_QUALITIES[fmt] if (name, op, fmt, q) in curves]
            at, how = curve_bytes(curve, mine["ssim"])
            if at and how == "":
                ratios.append(mine["bytes"] / at)
            ours.append(mine)
            theirs.append(curves[(name, op, fmt, "default")])
        screens = [(results.get((n, op, fmt, "default")), curves.get((n, op, fmt, "default")))
                   for k, n, _ in lists[key] if k == "screen"]
        screens = [(a, b) for a, b in screens if a and b]
        rows.append({
            "list": key, "op": op, "fmt": fmt, "rounds": len(total["lumetta"]),
            "failed": [max(x["failed"] for x in got[s]) for s in ("lumetta", "sharp")],
            "ms": {s: statistics.median(v) for s, v in total.items()},
            "ms_range": {s: (min(v), max(v)) for s, v in total.items()},
            "peak": {s: statistics.median(v) for s, v in peak.items()},
            "added": {s: statistics.median(v) for s, v in added.items()},
            "bytes_ratio": gmean(ratios), "bytes_worst": max(ratios, default=None),
            "bytes_best": min(ratios, default=None), "reached": len(ratios), "photos": len(ours),
            "ours_ssim": statistics.mean(o["ssim"] for o in ours) if ours else None,
            "sharp_ssim": statistics.mean(t["ssim"] for t in theirs) if theirs else None,
            "ours_bytes": sum(o["bytes"] for o in ours), "sharp_bytes": sum(t["bytes"] for t in theirs),
            "screens": len(screens), "screens_ours": sum(a["bytes"] for a, _ in screens),
            "screens_sharp": sum(b["bytes"] for _, b in screens),
            "screens_choice": "/".join(sorted({a["kind"] for a, _ in screens})),
        })
    return rows, load


def sharp_markdown(rows, args, load):
    lines = ["", "## Against sharp's webp() and avif(), in process, one thread", "",
             "`bench/sharp/web-one.js` run by bench/web_formats.py: each side in a fresh Node process on CPU %s "
             "(taskset), UV_THREADPOOL_SIZE=1, sharp.concurrency(1) and sharp.cache(false); %d rounds, sides "
             "interleaved, medians (the range of the totals over the rounds in brackets); load average %.1f at "
             "the start. Time: the list's calls summed; peak: the process's peak resident set, with what the "
             "calls added above the warmed, idle process after it. Bytes at equal SSIM (photographs): our "
             "default file's bytes over sharp's read off its quality curve (webp: Q %s; avif: Q %s) at our "
             "file's SSIM; geometric mean, then the range and how many photographs the curve reached. Goals: "
             "time at most 0.8, memory at most 0.5, bytes within 5%%." % (
                 args.sharp_core, args.sharp_rounds, load, ",".join(map(str, SHARP_QUALITIES["webp"])),
                 ",".join(map(str, SHARP_QUALITIES["avif"]))), "",
             "| Case | Format | lumetta ms | sharp ms | Time ratio | lumetta peak MB (+added) | sharp peak MB "
             "(+added) | Peak ratio (added) | Bytes at equal SSIM (range; reached) | SSIM of defaults, ours / "
             "sharp's | Bytes of defaults, ours / sharp's | Screenshots: ours (output) / sharp's bytes |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        ms, rng, peak, added = r["ms"], r["ms_range"], r["peak"], r["added"]
        lines.append("| %s %s | %s | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %.2f | %.1f (+%.1f) | %.1f (+%.1f) | "
                     "%.2f (%s) | %s (%s-%s; %d/%d) | %s / %s | %s | %s |" % (
                         r["op"], "the photograph" if r["list"] == "photograph" else "set of %d" % (
                             r["photos"] + r["screens"]), NAMES[r["fmt"]],
                         ms["lumetta"], *rng["lumetta"], ms["sharp"], *rng["sharp"], ms["lumetta"] / ms["sharp"],
                         peak["lumetta"], added["lumetta"], peak["sharp"], added["sharp"],
                         peak["lumetta"] / peak["sharp"], fmt_ratio(added["lumetta"] / max(added["sharp"], 0.1)),
                         fmt_ratio(r["bytes_ratio"]), fmt_ratio(r["bytes_best"]), fmt_ratio(r["bytes_worst"]),
                         r["reached"], r["photos"],
                         "%.4f" % r["ours_ssim"] if r["ours_ssim"] else "", "%.4f" % r["sharp_ssim"] if r["sharp_ssim"]
                         else "", fmt_ratio(r["ours_bytes"] / r["sharp_bytes"]) if r["sharp_bytes"] else "",
                         "%.0f KB (%s) / %.0f KB" % (r["screens_ours"] / 1000, r["screens_choice"],
                                                     r["screens_sharp"] / 1000) if r["screens"] else ""))
        if any(r["failed"]):
            lines[-1] += " failed: %d / %d" % tuple(r["failed"])
    return "\n".join(lines) + "\n"


def analyse(pictures, results, times, formats):
    """Per picture and operation: each format's default against JPEG's."""
    rows = []
    for kind, name, _ in pictures:
        for op in OPS:
            jpeg = results.get((name, op, "jpg", "default"))
            if not jpeg:
                continue
            for fmt in formats:
                r = results.get((name, op, fmt, "default"))
                if not r:
                    continue
                curve = [(results[(name, op, fmt, q)]["ssim"], results[(name, op, fmt, q)]["bytes"])
                         for q in QUALITIES if (name, op, fmt, q) in results]
                jcurve = [(results[(name, op, "jpg", q)]["ssim"], results[(name, op, "jpg", q)]["bytes"])
                          for q in QUALITIES if (name, op, "jpg", q) in results]
                at_jpeg, how = curve_bytes(curve, jpeg["ssim"])
                jpeg_at_own, _ = curve_bytes(jcurve, r["ssim"])
                if fmt == "jpg":
                    at_jpeg, how = jpeg["bytes"], ""
                t = times.get((name, op, fmt))
                tj = times.get((name, op, "jpg"))
                te = times.get((name, op, "encode-" + fmt))
                tje = times.get((name, op, "encode-jpg"))
                tb = times.get((name, op, "encode-bmp"))
                rows.append({
                    "kind": kind, "name": name, "op": op, "fmt": fmt, "bytes": r["bytes"], "ssim": r["ssim"],
                    "choice": r["kind"], "jpeg_bytes": jpeg["bytes"], "jpeg_ssim": jpeg["ssim"],
                    "ratio_at_jpeg": at_jpeg / jpeg["bytes"] if at_jpeg else None, "how": how,
                    "ratio_at_own": r["bytes"] / jpeg_at_own if jpeg_at_own else None,
                    "ratio_plain": r["bytes"] / jpeg["bytes"],
                    "ms": t["median"] if t else None,
                    "encode_ms": max(te["median"] - tb["median"], 0.01) if te and tb else None,
                    "jpeg_encode_ms": max(tje["median"] - tb["median"], 0.01) if tje and tb else None,
                    "write_ms": te["median"] if te else None, "jpeg_write_ms": tje["median"] if tje else None,
                    "time_ratio": t["median"] / tj["median"] if t and tj else None,
                })
    return rows


def summary_rows(rows, formats):
    out = []
    for op in OPS:
        for group, pick in (("the photograph", lambda r: r["name"] == "kleiber"),
                            ("photographs", lambda r: r["kind"] == "photo"),
                            ("screenshots", lambda r: r["kind"] == "screen"), ("all 20", lambda r: True)):
            for fmt in formats:
                sel = [r for r in rows if r["op"] == op and r["fmt"] == fmt and pick(r)]
                if not sel:
                    continue
                choices = sorted({r["choice"] for r in sel})
                at_jpeg = [r["ratio_at_jpeg"] for r in sel]
                enc = [r["encode_ms"] for r in sel if r["encode_ms"]]
                jenc = [r["jpeg_encode_ms"] for r in sel if r["jpeg_encode_ms"]]
                out.append({
                    "op": op, "group": group, "fmt": fmt, "choice": "/".join(choices), "n": len(sel),
                    "bytes": sum(r["bytes"] for r in sel), "jpeg_bytes": sum(r["jpeg_bytes"] for r in sel),
                    "ssim": statistics.mean(r["ssim"] for r in sel),
                    "ratio_at_jpeg": gmean(at_jpeg), "read": sum(1 for r in sel if r["how"] == ""),
                    "bounded": sum(1 for r in sel if r["how"] == "<="),
                    "unreached": sum(1 for r in sel if r["how"] == "above"),
                    "worst_at_jpeg": max((x for x in at_jpeg if x), default=None),
                    "ratio_at_own": gmean([r["ratio_at_own"] for r in sel]),
                    "ratio_plain": gmean([r["ratio_plain"] for r in sel]),
                    "ms": sum(r["ms"] for r in sel if r["ms"]),
                    "encode_ms": sum(enc), "encode_ratio": sum(enc) / sum(jenc) if enc and jenc else None,
                    "write_ratio": sum(r["write_ms"] for r in sel if r["write_ms"]) / max(
                        sum(r["jpeg_write_ms"] for r in sel if r["jpeg_write_ms"]), 0.01),
                    "time_ratio": gmean([r["time_ratio"] for r in sel]),
                })
    return out


def sweep_rows(pictures, results, formats):
    out = []
    for op in OPS:
        for group, kinds in (("photographs", ("photo",)), ("screenshots", ("screen",))):
            names = [n for k, n, _ in pictures if k in kinds]
            for fmt in formats:
                cells = []
                for q in QUALITIES:
                    got = [results[(n, op, fmt, q)] for n in names if (n, op, fmt, q) in results]
                    if got:
                        cells.append("%d: %.0f KB %.4f" % (q, sum(g["bytes"] for g in got) / 1000,
                                                         statistics.mean(g["ssim"] for g in got)))
                out.append((op, group, fmt, cells))
    return out


def markdown(args, pictures, rows, summary, sweep, recompression, stood_in, header):
    lines = ["# WebP, AVIF and JPEG XL targets against our JPEG", "",
             "Made by `bench/web_formats.py` (see its docstring for the method); the set is bench/web_set.py's.", "",
             header, ""]
    if stood_in:
        lines += ["**Formats written by stand-ins, not by the library: %s. These figures are not ours.**" %
                  ", ".join(sorted(stood_in)), ""]
    lines += ["## The choices the library makes", "",
              "Default calls (CreateThumbnail 256; ResizeImage 1280, compression -1). Bytes and JPEG bytes are "
              "sums over the group; SSIM is the mean; \"bytes at JPEG-75's SSIM\" is the geometric mean over the "
              "group of the format's bytes, read off its quality curve at the SSIM of our JPEG's default, over "
              "the JPEG's bytes (the goal: WebP at most 0.8, AVIF at most 0.6), with the largest single ratio; "
              "then how many pictures were read off the curve / bounded (even the format's lowest quality has a "
              "higher SSIM: its smallest file is taken, a bound from above) / unreached (no quality reaches "
              "JPEG's SSIM: left out of the mean); \"bytes / JPEG at own SSIM\" reads JPEG's curve at the "
              "format's own default instead. Times: the operation's median wall time per picture summed over the "
              "group; encode: the operation's pixels from a BMP written to the format, less the same written to BMP, "
              "summed (goal for WebP: at most 2x JPEG's); the writing of BMP is not all copying, so this ratio "
              "errs high; the last column, the same writes from BMP not less BMP's, errs low.",
              "",
              "| Operation | Pictures | Format | Output | Bytes | JPEG bytes | SSIM | bytes at JPEG-75's SSIM "
              "(worst; read/bounded/unreached) | bytes / JPEG at own SSIM | Operation ms | Operation / JPEG's | "
              "Encode ms | Encode / JPEG's | Write from BMP / JPEG's |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for s in summary:
        lines.append("| %s | %s | %s | %s | %.0f KB | %.0f KB | %.4f | %s (%s; %d/%d/%d) | %s | %.0f | %s | %.0f | "
                     "%s | "
                     "%s |" % (
            s["op"], s["group"], NAMES[s["fmt"]], s["choice"], s["bytes"] / 1000, s["jpeg_bytes"] / 1000, s["ssim"],
            fmt_ratio(s["ratio_at_jpeg"]), fmt_ratio(s["worst_at_jpeg"]), s["read"], s["bounded"], s["unreached"],
            fmt_ratio(s["ratio_at_own"]), s["ms"], fmt_ratio(s["time_ratio"]), s["encode_ms"],
            fmt_ratio(s["encode_ratio"]), fmt_ratio(s["write_ratio"])))
    lines += ["", "## Quality curves", "",
              "ResizeImage with compression 100 - Q into the operation's box: for each quality Q, the bytes "
              "summed over the group and the mean SSIM.", "",
              "| Operation | Pictures | Format | Q: bytes SSIM ... |", "|---|---|---|---|"]
    for op, group, fmt, cells in sweep:
        lines.append("| %s | %s | %s | %s |" % (op, group, NAMES[fmt], "; ".join(cells)))
    if recompression:
        ok = [r for r in recompression if r["ok"]]
        lines += ["", "## JPEG XL recompression of JPEG files", "",
                  "CopyImageEx FILE.jpg OUT.jxl, then `djxl OUT.jxl BACK.jpg`; goal: at most 0.85 of the bytes, "
                  "BACK.jpg identical to FILE.jpg.", ""]
        if ok:
            lines.append("%d of %d files written; bytes %.3f of the JPEGs' (sum), %.3f geometric mean, worst %.3f; "
                         "identical after djxl: %d of %d." % (
                             len(ok), len(recompression), sum(r["jxl"] for r in ok) / sum(r["source"] for r in ok),
                             gmean([r["jxl"] / r["source"] for r in ok]), max(r["jxl"] / r["source"] for r in ok),
                             sum(1 for r in ok if r["exact"]), len(ok)))
        lines += ["", "| File | JPEG bytes | JPEG XL bytes | Ratio | Identical back | CopyImageEx ms |",
                  "|---|---|---|---|---|---|"]
        for r in recompression:
            if r["ok"]:
                lines.append("| %s | %d | %d | %.3f | %s | %.0f |" % (r["name"], r["source"], r["jxl"],
                                                                   r["jxl"] / r["source"],
                                                                   "yes" if r["exact"] else "NO", r["ms"]))
            else:
                lines.append("| %s | %d | not written | | | |" % (r["name"], r["source"]))
    lines += ["", "## Each picture", "",
              "| Operation | Picture | Format | Output | Bytes | SSIM | JPEG bytes | JPEG SSIM | "
              "bytes at JPEG-75's SSIM "
              "| Operation ms | / JPEG's | Encode ms |", "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %s | %s | %s | %d | %.4f | %d | %.4f | %s | %s | %s | %s |" % (
            r["op"], r["name"], NAMES[r["fmt"]], r["choice"], r["bytes"], r["ssim"], r["jpeg_bytes"], r["jpeg_ssim"],
            (r["how"] if r["how"] in ("", "<=") else "") + fmt_ratio(r["ratio_at_jpeg"]),
            "%.1f" % r["ms"] if r["ms"] else "", fmt_ratio(r["time_ratio"]),
            "%.1f" % r["encode_ms"] if r["encode_ms"] else ""))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--library", default=os.path.join(ROOT, "build", "liblumetta.so.1"))
    parser.add_argument("--work", default="/tmp/lumetta-bench/web")
    parser.add_argument("--cores", default="2,3", help="CPUs this process is held to while timing")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=3, help="worker processes for decoding and SSIM")
    parser.add_argument("--table", default=None, help="markdown file to write (default: print)")
    parser.add_argument("--json", default=None, help="raw figures to write")
    parser.add_argument("--formats", default=",".join(FORMATS))
    parser.add_argument("--only", default=None, help="comma-separated picture names (default: all 20)")
    parser.add_argument("--stand-in", action="store_true")
    parser.add_argument("--sharp", action="store_true", help="also the comparison with sharp (bench/sharp, npm ci)")
    parser.add_argument("--sharp-core", default="4", help="the CPU both Node sides are held to")
    parser.add_argument("--sharp-rounds", type=int, default=3)
    args = parser.parse_args()
    formats = args.formats.split(",")
    if formats[0] != "jpg":
        formats = ["jpg"] + [f for f in formats if f != "jpg"]
    lib = load_library(args.library)
    pictures = web_set.make(os.path.join(args.work, "set"))
    if args.only:
        pictures = [p for p in pictures if p[1] in args.only.split(",")]
    out = os.path.join(args.work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    writer = Writer(lib, args.stand_in)
    started = time.time()
    results = quality_pass(writer, pictures, out, args.jobs, formats)
    print("quality pass: %d files in %.0f s" % (len(results), time.time() - started), file=sys.stderr)
    cores = [int(c) for c in args.cores.split(",")]
    load = os.getloadavg()[0]
    os.sched_setaffinity(0, cores)
    started = time.time()
    times = time_pass(writer, pictures, out, args.rounds, formats)
    print("timing pass: %.0f s" % (time.time() - started), file=sys.stderr)
    recompression = recompression_pass(lib, pictures, out, out) if "jxl" in formats else []
    os.sched_setaffinity(0, range(os.cpu_count()))
    rows = analyse(pictures, results, times, formats)
    summary = summary_rows(rows, formats)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout.strip() or "unknown"
    header = ("%d pictures; timing on CPUs %s, %d rounds, load average %.1f at the start; library %s, tree at "
              "commit %s; %s UTC." % (len(pictures), args.cores, args.rounds, load,
                                       os.path.relpath(args.library, ROOT), commit,
                                       time.strftime("%Y-%m-%d %H:%M", time.gmtime())))
    text = markdown(args, pictures, rows, summary, sweep_rows(pictures, results, formats), recompression,
                    writer.stood_in, header)
    sharp_rows = []
    if args.sharp:
        started = time.time()
        sharp_rows, sharp_load = sharp_pass(args, pictures, results, out, formats)
        text += sharp_markdown(sharp_rows, args, sharp_load)
        print("sharp pass: %.0f s" % (time.time() - started), file=sys.stderr)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows, "summary": summary, "recompression": recompression, "sharp": sharp_rows,
                       "times": {"|".join(k): v for k, v in times.items()}}, f, indent=1)
    if args.table:
        with open(args.table, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    for s in summary:
        if s["group"] == "all 20" or len(pictures) < 20:
            print("%-9s %-11s %-7s %-13s bytes@JPEG75-SSIM %s (worst %s)  encode/JPEG %s (write %s)  op/JPEG %s" % (
                s["op"], s["group"], s["fmt"], s["choice"], fmt_ratio(s["ratio_at_jpeg"]),
                fmt_ratio(s["worst_at_jpeg"]), fmt_ratio(s["encode_ratio"]), fmt_ratio(s["write_ratio"]),
                fmt_ratio(s["time_ratio"])),
                file=sys.stderr)
    for r in sharp_rows:
        print("sharp %-10s %-9s %-4s time %.2f peak %.2f added %s bytes@SSIM %s (%d/%d)" % (
            r["list"], r["op"], r["fmt"], r["ms"]["lumetta"] / r["ms"]["sharp"],
            r["peak"]["lumetta"] / r["peak"]["sharp"],
            fmt_ratio(r["added"]["lumetta"] / max(r["added"]["sharp"], 0.1)), fmt_ratio(r["bytes_ratio"]),
            r["reached"], r["photos"]), file=sys.stderr)


if __name__ == "__main__":
    main()
