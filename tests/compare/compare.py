"""Runs the table of calls in calls.txt through the library of this system
(liblumetta.so, through ctypes) and through Lumetta.dll under Wine (one
process of tests/windows/compare_runner.cpp for all calls), then compares
what each call gave: its result, and for every file it writes or rewrites
whether the file is there, its format, its size, its resolution and its
pixels.

Every difference must be one the table expects (a `difference` line, with
its reason: a limitation of Wine, or a row of the README's table of
differences between the builds); any other difference fails, and so does an
expected difference that no longer shows (the table is kept exact).

Usage: compare.py --native liblumetta.so --dll Lumetta.dll --runner
       compare_runner.exe [--wine wine] [--work DIR] [--verbose]

Pixels agree when, over straight-alpha RGBA laid onto black (premultiplied),
the mean absolute difference of the 8-bit samples is at most MEAN_LIMIT and
no more than OUTLIER_SHARE of the samples differ by more than OUTLIER.
Resolutions agree within half a dot per inch.
"""
import argparse
import ctypes
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "python"))
from ctypes_host import SIGNATURES, wide  # noqa: E402

MEAN_LIMIT = 6.0
OUTLIER = 48
OUTLIER_SHARE = 0.01
ASPECTS = ("result", "file", "format", "size", "resolution", "pixels")
# An allowance rather than an aspect: pixels are compared after both
# pictures are laid onto white.
ONWHITE = "onwhite"


# ---- The table ----------------------------------------------------------------

class Difference:
    def __init__(self, name, aspects, kind, reason):
        self.name, self.aspects, self.kind, self.reason = name, aspects, kind, reason


class Call:
    def __init__(self, number, line, export, args, tags):
        self.number, self.line, self.export, self.args, self.tags = number, line, export, args, tags
        self.id = "c%04d" % number

    def text(self):
        return " ".join([self.export] + self.args)


def expand(text):
    """Brace alternatives, as a shell expands them: a{b,c}d -> abd acd."""
    match = re.search(r"\{([^{}]*)\}", text)
    if not match:
        return [text]
    out = []
    for choice in match.group(1).split(","):
        out += expand(text[:match.start()] + choice + text[match.end():])
    return out


def split_words(text):
    """Words separated by blanks; "quoted text" is one word (quotes kept)."""
    return re.findall(r'"[^"]*"|\S+', text)


def readme_rows():
    """First cells of the README's table of differences between the builds."""
    rows, inside = set(), False
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("What differs between the two builds"):
                inside = True
            elif inside and line.startswith("|"):
                cell = line.split("|")[1].strip()
                if cell and not set(cell) <= set("-"):
                    rows.add(cell)
            elif inside and rows and not line.strip():
                break
    return rows


def load_table(path):
    differences, calls, problems = {}, [], []
    rows = readme_rows()
    with open(path, encoding="utf-8") as f:
        lines = list(f)
    for number, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].strip() if not raw.lstrip().startswith("#") else ""
        if not line:
            continue
        words = line.split(None, 4)
        if words[0] == "difference":
            name, aspects, kind, reason = words[1], set(words[2].split(",")), words[3], words[4]
            if not aspects <= set(ASPECTS) | {ONWHITE}:
                problems.append("line %d: unknown aspect in %s" % (number, words[2]))
            if kind == "readme":
                row = reason.split(":", 1)[0]
                if row not in rows:
                    problems.append("line %d: the README's table has no row %r" % (number, row))
            elif kind != "wine":
                problems.append("line %d: a difference is 'wine' or 'readme', not %r" % (number, kind))
            differences[name] = Difference(name, aspects, kind, reason)
            continue
        for text in expand(line):
            call_part, _, tag_part = text.partition("!")
            words = split_words(call_part)
            tags = []
            for tag in tag_part.split():
                name, _, condition = tag.partition("[")
                condition = condition.rstrip("]")
                if condition.startswith("="):
                    if condition[1:] not in words:
                        continue
                elif condition and not any(condition in word for word in words):
                    continue
                tags.append(name)
            calls.append(Call(len(calls) + 1, number, words[0], words[1:], tags))
    for call in calls:
        if call.export not in SIGNATURES:
            problems.append("line %d: no export %s" % (call.line, call.export))
        for tag in call.tags:
            if tag not in differences:
                problems.append("line %d: no difference named %s" % (call.line, tag))
    return differences, calls, problems


# ---- The fixtures -------------------------------------------------------------

def bmp_with_alpha(path, rgba):
    """A 32-bit bitmap with a version 5 header and an alpha mask (bottom-up)."""
    height, width = rgba.shape[:2]
    bgra = rgba[::-1, :, [2, 1, 0, 3]].astype(np.uint8).tobytes()
    header = bytearray(124)
    for offset, value in ((0, 124), (4, width), (8, height)):
        header[offset:offset + 4] = int(value).to_bytes(4, "little", signed=True)
    header[12:14] = (1).to_bytes(2, "little")
    header[14:16] = (32).to_bytes(2, "little")
    header[16:20] = (3).to_bytes(4, "little")  # bit fields
    header[20:24] = len(bgra).to_bytes(4, "little")
    header[24:32] = (2835).to_bytes(4, "little") * 2  # 72 dpi
    for i, mask in enumerate((0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)):
        header[40 + 4 * i:44 + 4 * i] = mask.to_bytes(4, "little")
    header[56:60] = b"BGRs"[::-1]  # sRGB
    with open(path, "wb") as f:
        f.write(b"BM" + (14 + 124 + len(bgra)).to_bytes(4, "little") + bytes(4) + (14 + 124).to_bytes(4, "little"))
        f.write(header + bgra)


def make_fixtures(out):
    """Small pictures in each input format, a few kinds of each."""
    os.makedirs(out, exist_ok=True)
    y, x = np.mgrid[0:120, 0:160]
    smooth = np.dstack([x * 255 // 159, y * 255 // 119, (x + y) * 255 // 278]).astype(np.uint8)
    # Bands and a dot so that turns, mirrors and region offsets all show.
    smooth[10:20, :, :] = (200, 30, 30)
    smooth[:, 130:140, :] = (20, 20, 180)
    smooth[90:110, 10:30, :] = (250, 250, 40)
    rgb = Image.fromarray(smooth)
    photo = Image.open(os.path.join(SOURCE, "tests", "data", "raster", "photo.jpg")).convert("RGB")
    photo.resize((200, 150), Image.LANCZOS).save(os.path.join(out, "photo.jpg"), quality=92, dpi=(72, 72))
    rgb.convert("L").save(os.path.join(out, "gray.jpg"), quality=90)
    # Photographs whose turns move only whole coded blocks (16 x 16 at 2 x 2
    # chroma subsampling; 8 x 8 for grey), and one whole across but cut at
    # the bottom: the lossless turns where the size allows them.
    photo.resize((192, 128), Image.LANCZOS).save(os.path.join(out, "blocks.jpg"), quality=92, dpi=(300, 300))
    photo.resize((192, 120), Image.LANCZOS).save(os.path.join(out, "blocks-cut.jpg"), quality=92)
    photo.resize((72, 40), Image.LANCZOS).convert("L").save(os.path.join(out, "gray-blocks.jpg"), quality=92)
    rgb.save(os.path.join(out, "progressive.jpg"), quality=90, progressive=True)
    rgb.convert("CMYK").save(os.path.join(out, "cmyk.jpg"), quality=90)
    shutil.copy(os.path.join(SOURCE, "tests", "data", "orientation-6.jpg"), os.path.join(out, "sideways.jpg"))
    rgb.save(os.path.join(out, "rgb.png"), dpi=(300, 300))
    alpha = np.clip(x * 2, 0, 255).astype(np.uint8)
    alpha[60:, :] = np.where(x[60:, :] % 40 < 20, 0, 255)
    rgba = np.dstack([smooth, alpha])
    Image.fromarray(rgba, "RGBA").save(os.path.join(out, "rgba.png"))
    rgb.quantize(16).save(os.path.join(out, "pal.png"))
    rgb.save(os.path.join(out, "interlaced.png"), interlace=True)
    Image.fromarray((smooth[:, :, 0].astype(np.uint16) * 257), "I;16").save(os.path.join(out, "gray16.png"))
    Image.fromarray(rgba, "RGBA").convert("LA").save(os.path.join(out, "gray-alpha.png"))
    # A palette picture with a transparent colour: magenta, hidden.
    pal = Image.new("P", (40, 30), 0)
    pal.putpalette([255, 0, 255, 30, 90, 200, 240, 200, 20] + [0] * (3 * 253))
    pal.paste(1, (8, 4, 32, 26))
    pal.paste(2, (14, 10, 26, 20))
    pal.save(os.path.join(out, "transparent.gif"), transparency=0)
    rgb.quantize(64).save(os.path.join(out, "opaque.gif"))
    rgb.save(os.path.join(out, "rgb24.bmp"))
    rgb.quantize(200).save(os.path.join(out, "pal8.bmp"))
    bmp_with_alpha(os.path.join(out, "alpha32.bmp"), rgba[:50, :70])
    rgb.save(os.path.join(out, "rgb.tif"), dpi=(200, 200))
    # Unequal resolutions: a quarter turn swaps them.
    rgb.save(os.path.join(out, "aniso.tif"), dpi=(72, 150))
    rgb.save(os.path.join(out, "lzw.tif"), compression="tiff_lzw")
    Image.fromarray(rgba, "RGBA").save(os.path.join(out, "rgba.tif"))
    # Fine detail that a reduction must average, not sample: one-pixel
    # stripes and a checkerboard over a gradient.
    y, x = np.mgrid[0:480, 0:640]
    detail = np.dstack([(x // 2 % 2) * 255, ((x + y) % 2) * 255, y * 255 // 479]).astype(np.uint8)
    Image.fromarray(detail).save(os.path.join(out, "detail.png"))
    Image.new("RGB", (1, 1), (10, 200, 120)).save(os.path.join(out, "dot.png"))
    rgb.save(os.path.join(out, "photo.webp"), quality=90)
    # Several frames: an animated GIF and a three-page TIFF.
    frames = [rgb.resize((40, 30)).rotate(90 * i, expand=False) for i in range(3)]
    frames[0].quantize(64).save(os.path.join(out, "animated.gif"), save_all=True, duration=[100, 200, 300],
                                loop=0, append_images=[f.quantize(64) for f in frames[1:]])
    frames[0].save(os.path.join(out, "pages.tif"), save_all=True, append_images=frames[1:])
    Image.fromarray(rgba[:32, :32], "RGBA").save(os.path.join(out, "icon.ico"), sizes=[(32, 32)])
    Image.new("RGB", (3, 2), (90, 20, 160)).save(os.path.join(out, "tiny.bmp"))
    banner = np.zeros((20, 50, 4), np.uint8)
    banner[:, :, 0], banner[:, :, 3] = 255, 255
    banner[5:15, 10:40, :] = (0, 0, 0, 0)
    banner[:, 40:, 3] = 128
    Image.fromarray(banner, "RGBA").save(os.path.join(out, "overlay.png"))
    with open(os.path.join(out, "notes.txt"), "w") as f:
        f.write("plain text, not an image\n")
    shutil.copy(os.path.join(out, "notes.txt"), os.path.join(out, "text.png"))


# ---- Running the calls --------------------------------------------------------

def plan(calls, fixtures, root):
    """The calls as the runner reads them, and each call's files to compare.
    Every call works in a directory of its own below root."""
    lines, outputs = [], {}
    for call in calls:
        fields, files = [call.id, call.export], []
        for arg in call.args:
            if arg == "null":
                fields.append("n")
            elif arg.startswith('"'):
                fields.append("s:" + arg[1:-1])
            elif re.fullmatch(r"-?\d+", arg):
                fields.append("i:" + arg)
            elif arg[0] == "<":
                fields.append("p:fixtures/" + arg[1:])
            elif arg[0] in ">=":
                rel = call.id + "/" + arg[1:]
                if arg[0] == "=":
                    os.makedirs(os.path.join(root, call.id), exist_ok=True)
                    shutil.copy(os.path.join(fixtures, arg[1:]), os.path.join(root, rel))
                fields.append("p:" + rel)
                if rel not in files:
                    files.append(rel)
            else:
                raise SystemExit("%s: argument %r is none of <fixture >output =copy \"text\" null number"
                                 % (call.text(), arg))
        os.makedirs(os.path.join(root, call.id), exist_ok=True)
        lines.append("\t".join(fields))
        outputs[call.id] = files
    return "\n".join(lines) + "\n", outputs


def run_native(library, plan_text, root):
    lib = ctypes.CDLL(library)
    fns = {}
    for name, argtypes in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = argtypes, ctypes.c_int32
        fns[name] = fn
    results = {}
    for line in plan_text.splitlines():
        fields = line.split("\t")
        args = []
        for field in fields[2:]:
            if field == "n":
                args.append(None)
            elif field.startswith("i:"):
                args.append(int(field[2:]))
            elif field.startswith("p:"):
                args.append(wide(os.path.join(root, field[2:])))
            else:
                args.append(wide(field[2:]))
        if fields[1] == "GetImageInfo":
            outs = [ctypes.c_int32(-1) for _ in range(3)]
            r = fns["GetImageInfo"](args[0], *[ctypes.byref(o) for o in outs])
            results[fields[0]] = [r] + [o.value for o in outs]
        else:
            results[fields[0]] = [fns[fields[1]](*args)]
    return results


def start_windows(wine, runner, dll, plan_path, results_path, root):
    def windows(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return subprocess.Popen([wine, runner, windows(dll), windows(plan_path), windows(results_path), windows(root)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def read_results(path):
    results = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            results[fields[0]] = [int(v) for v in fields[1:]]
    return results


# ---- Comparing ----------------------------------------------------------------

def file_format(data):
    for magic, name in ((b"\xff\xd8", "JPEG"), (b"\x89PNG", "PNG"), (b"GIF", "GIF"), (b"BM", "BMP"),
                        (b"II*\0", "TIFF"), (b"MM\0*", "TIFF")):
        if data.startswith(magic):
            return name
    return "other" if data else "empty"


def decode(data):
    """(width, height), dpi and straight RGBA samples, or None."""
    try:
        im = Image.open(io.BytesIO(data))
        im.load()
    except Exception:
        return None
    dpi = im.info.get("dpi", (96, 96))[0] or 96
    return im.size, float(dpi), np.asarray(im.convert("RGBA"), dtype=np.float64)


def pixels_agree(a, b, onwhite):
    alpha_a, alpha_b = a[:, :, 3:] / 255.0, b[:, :, 3:] / 255.0
    if onwhite:
        pa = a[:, :, :3] * alpha_a + 255.0 * (1 - alpha_a)
        pb = b[:, :, :3] * alpha_b + 255.0 * (1 - alpha_b)
    else:
        pa = np.concatenate([a[:, :, :3] * alpha_a, a[:, :, 3:]], axis=2)
        pb = np.concatenate([b[:, :, :3] * alpha_b, b[:, :, 3:]], axis=2)
    diff = np.abs(pa - pb)
    mean, share = diff.mean(), (diff > OUTLIER).mean()
    return mean <= MEAN_LIMIT and share <= OUTLIER_SHARE, "mean %.2f, %.2f%% over %d" % (mean, share * 100, OUTLIER)


def compare_call(call, native, windows, files, roots, onwhite):
    """The aspects in which the two builds differ, with a note on each."""
    differ = {}
    if native[0] != windows[0]:
        differ["result"] = "%d here, %d on Windows" % (native[0], windows[0])
    if call.export == "GetImageInfo":
        if native[1:3] != windows[1:3]:
            differ["size"] = "%dx%d here, %dx%d on Windows" % tuple(native[1:3] + windows[1:3])
        if native[3] != windows[3]:
            differ["resolution"] = "%d here, %d on Windows" % (native[3], windows[3])
        return differ
    for rel in files:
        paths = [os.path.join(root, rel) for root in roots]
        there = [os.path.isfile(p) for p in paths]
        if there[0] != there[1]:
            differ["file"] = "%s %s" % (rel, "written only here" if there[0] else "written only on Windows")
            continue
        if not there[0]:
            continue
        data = [open(p, "rb").read() for p in paths]
        formats = [file_format(d) for d in data]
        if formats[0] != formats[1]:
            differ["format"] = "%s here, %s on Windows" % tuple(formats)
        pictures = [decode(d) for d in data]
        if not pictures[0] or not pictures[1]:
            if pictures[0] or pictures[1]:
                note = "%s decodes only %s" % (rel, "here" if pictures[0] else "on Windows")
                for aspect in ("size", "resolution", "pixels"):
                    differ[aspect] = note
            continue
        (size_a, dpi_a, px_a), (size_b, dpi_b, px_b) = pictures
        if size_a != size_b:
            differ["size"] = "%dx%d here, %dx%d on Windows" % (size_a + size_b)
            continue
        if abs(dpi_a - dpi_b) > 0.5:
            differ["resolution"] = "%.2f here, %.2f on Windows" % (dpi_a, dpi_b)
        same, note = pixels_agree(px_a, px_b, False)
        if not same:
            if onwhite and pixels_agree(px_a, px_b, True)[0]:
                differ[ONWHITE] = note + ", agreeing on white"
            else:
                differ["pixels"] = note
    return differ


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--table", default=os.path.join(HERE, "calls.txt"))
    parser.add_argument("--work", help="keep the files of both builds here")
    parser.add_argument("--verbose", action="store_true", help="list every call that differs")
    options = parser.parse_args()

    for path in (options.native, options.dll, options.runner):
        if not os.path.isfile(path):
            print("%s is not there: build the library of this system (scripts/build.sh) and the DLL first" % path)
            return 1
    differences, calls, problems = load_table(options.table)
    if problems:
        print("\n".join(problems))
        return 1
    work = options.work or tempfile.mkdtemp(prefix="lumetta-compare-")
    # A kept work directory starts empty each run.
    shutil.rmtree(work, ignore_errors=True)
    roots = [os.path.join(work, "native"), os.path.join(work, "windows")]
    for root in roots:
        make_fixtures(os.path.join(root, "fixtures"))
    plans = [plan(calls, os.path.join(root, "fixtures"), root) for root in roots]
    plan_path, results_path = os.path.join(work, "plan.txt"), os.path.join(work, "windows-results.txt")
    with open(plan_path, "w", encoding="utf-8") as f:
        f.write(plans[1][0])
    wine = start_windows(options.wine, options.runner, options.dll, plan_path, results_path, roots[1])
    native = run_native(options.native, plans[0][0], roots[0])
    output = wine.communicate()[0].decode(errors="replace")
    if wine.returncode != 0:
        print("the Windows runner failed (%d):\n%s" % (wine.returncode, output))
        return 1
    windows = read_results(results_path)

    agree, by_reason, unexpected, stale = 0, {}, [], []
    for call in calls:
        allowed = set()
        for tag in call.tags:
            allowed |= differences[tag].aspects
        differ = compare_call(call, native[call.id], windows.get(call.id, [-1]), plans[0][1][call.id], roots,
                              ONWHITE in allowed)
        where = "line %d: %s" % (call.line, call.text())
        if not differ:
            agree += 1
            if call.tags:
                stale.append("%s  [%s expected, none seen]" % (where, " ".join(call.tags)))
            continue
        extra = set(differ) - allowed
        if extra:
            unexpected.append("%s\n    %s" % (where, "; ".join("%s: %s" % (a, differ[a]) for a in sorted(differ))))
            continue
        # The reason is the expected difference that covers most of what differs.
        reason = max(call.tags, key=lambda t: len(differences[t].aspects & set(differ)))
        by_reason.setdefault(reason, []).append("%s  (%s)" % (where, "; ".join("%s: %s" % (a, differ[a])
                                                                           for a in sorted(differ))))

    print("%d calls: %d agree, %d differ as expected, %d differ unexpectedly, %d expected differences not seen"
          % (len(calls), agree, sum(len(v) for v in by_reason.values()), len(unexpected), len(stale)))
    for name, difference in differences.items():
        if name in by_reason:
            print("  %4d  %s (%s): %s" % (len(by_reason[name]), name, difference.kind, difference.reason))
            if options.verbose:
                for line in by_reason[name]:
                    print("          " + line)
    if unexpected:
        print("Unexpected differences:")
        print("\n".join("  " + u for u in unexpected))
    if stale:
        print("Expected differences that did not show (remove the tag):")
        print("\n".join("  " + s for s in stale))
    if not options.work:
        shutil.rmtree(work)
    return 1 if unexpected or stale else 0


if __name__ == "__main__":
    sys.exit(main())
