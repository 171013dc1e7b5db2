#!/usr/bin/python3
"""Whole-process comparisons of the lumetta command line with other tools.

Every case runs each command once per round, the commands interleaved and
their order turned each round, so that a change of machine load hits all of
them alike. A command's figure is its median wall time over the rounds; the
ratio is lumetta's median divided by the other's. Peak memory is the whole
process's maximum resident set as /usr/bin/time reports it (%M), measured
in separate runs (a few, median) so that the timed runs carry no wrapper.

  bench/compare.py [--rounds N] [--cli build/lumetta] [--before OTHER-CLI] [--work DIR] [--single-thread | --one-core] [CASE...]

--before runs another build's command line (say, of the commit before a change) in every case beside
lumetta, labelled "before".

lumetta works on one thread; the other tools run as they come (GraphicsMagick
and vips start worker threads). --single-thread holds them to one thread too
(OMP_NUM_THREADS, VIPS_CONCURRENCY, MAGICK_THREAD_LIMIT = 1): single-core
work against single-core work, steadier on a busy machine. Even so vips
overlaps decoding and encoding on two threads; --one-core pins every command
to one CPU (sched_setaffinity), so that such threads share it.

Inputs are made once in the work directory (default /tmp/lumetta-bench):
  kleiber.jpg         the photograph (6028 x 3391, baseline JPEG); kleiber.png the same as PNG
  kleiber-prog.jpg    the same, made progressive losslessly by jpegtran
  kleiber-blocks.jpg  the photograph cropped to whole 16 x 16 blocks (6016 x 3376), losslessly
  kleiber-100mp.*     the photograph scaled to 13416 x 7547 (101 MP), JPEG quality 90 and PNG
  kleiber-14mp.png    the photograph scaled to 4992 x 2808 (14.0 MP), PNG
  kleiber-14mp.jpg    the same as JPEG, quality 90
  watermark.png       200 x 100, translucent
  kleiber-alpha.png   the photograph as RGBA, opaque inside an ellipse and clear outside it (a cut-out)
  kleiber-16.png      the photograph with 16-bit samples
  kleiber.gif         the photograph in 256 colours (GraphicsMagick's palette), not interlaced
  kleiber-rle.bmp     the GIF's pixels as a run-length (RLE8) bitmap
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

PHOTO = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg"
HERE = os.path.dirname(os.path.abspath(__file__))


def prepare(work):
    os.makedirs(work, exist_ok=True)
    files = {name: os.path.join(work, name) for name in (
        "kleiber.jpg", "kleiber-prog.jpg", "kleiber-14mp.png", "kleiber-14mp.jpg", "watermark.png",
        "kleiber.png", "kleiber-100mp.jpg", "kleiber-100mp.png", "kleiber-blocks.jpg",
        "kleiber-alpha.png", "kleiber-16.png", "kleiber.gif", "kleiber-rle.bmp")}
    if not os.path.exists(files["kleiber.jpg"]):
        shutil.copyfile(PHOTO, files["kleiber.jpg"])
    if not os.path.exists(files["kleiber-prog.jpg"]):
        subprocess.run(["jpegtran", "-progressive", "-copy", "all", "-outfile", files["kleiber-prog.jpg"],
                        files["kleiber.jpg"]], check=True)
    if not os.path.exists(files["kleiber-14mp.png"]) or not os.path.exists(files["kleiber-14mp.jpg"]):
        from PIL import Image
        with Image.open(PHOTO) as im:
            big = im.convert("RGB").resize((4992, 2808), Image.LANCZOS)
        big.save(files["kleiber-14mp.png"])
        big.save(files["kleiber-14mp.jpg"], quality=90)
    if not os.path.exists(files["kleiber.png"]):
        from PIL import Image
        with Image.open(PHOTO) as im:
            im.convert("RGB").save(files["kleiber.png"])
    if not os.path.exists(files["kleiber-blocks.jpg"]):
        # Cropped to whole 16 x 16 blocks, so that a quarter turn can be exact.
        subprocess.run(["jpegtran", "-copy", "all", "-crop", "6016x3376+0+0", "-outfile",
                        files["kleiber-blocks.jpg"], files["kleiber.jpg"]], check=True)
    if not os.path.exists(files["kleiber-100mp.png"]) or not os.path.exists(files["kleiber-100mp.jpg"]):
        from PIL import Image
        with Image.open(PHOTO) as im:
            big = im.convert("RGB").resize((13416, 7547), Image.BICUBIC)  # 101.2 MP
        big.save(files["kleiber-100mp.png"], compress_level=1)
        big.save(files["kleiber-100mp.jpg"], quality=90)
        del big
    def make(name, command):
        # Written under another name first: an interrupted run leaves no half file.
        if not os.path.exists(files[name]):
            partial = files[name] + ".part" + os.path.splitext(name)[1]
            command(partial)
            os.replace(partial, files[name])
    def cut_out(target):
        from PIL import Image, ImageDraw
        with Image.open(PHOTO) as im:
            rgba = im.convert("RGBA")
        mask = Image.new("L", rgba.size, 0)
        ImageDraw.Draw(mask).ellipse((0, 0, rgba.width - 1, rgba.height - 1), fill=255)
        rgba.putalpha(mask)
        rgba.save(target, format="PNG")
    make("kleiber-alpha.png", cut_out)
    make("kleiber-16.png", lambda t: subprocess.run(["convert", files["kleiber.jpg"], "-depth", "16", "PNG48:" + t],
                                                     check=True))
    make("kleiber.gif", lambda t: subprocess.run(["gm", "convert", files["kleiber.jpg"], "+interlace", t], check=True))
    make("kleiber-rle.bmp", lambda t: subprocess.run(["convert", files["kleiber.gif"], "-compress", "RLE",
                                                      "BMP3:" + t], check=True))
    if not os.path.exists(files["watermark.png"]):
        from PIL import Image, ImageDraw
        wm = Image.new("RGBA", (200, 100), (0, 0, 0, 0))
        draw = ImageDraw.Draw(wm)
        draw.rectangle((10, 10, 190, 90), fill=(255, 255, 255, 140), outline=(0, 0, 0, 200), width=4)
        draw.text((40, 40), "lumetta", fill=(0, 0, 0, 230))
        wm.save(files["watermark.png"])
    return files


ENV = dict(os.environ)
# Files a case writes, by tool: their sizes are reported beside the times.
OUTPUTS = {}
SINGLE_THREAD = {"OMP_NUM_THREADS": "1", "VIPS_CONCURRENCY": "1", "MAGICK_THREAD_LIMIT": "1"}


# With --one-core: the CPU every command is pinned to.
PIN = {"cpu": None}


def pinned():
    if PIN["cpu"] is not None:
        os.sched_setaffinity(0, {PIN["cpu"]})


def run(command, before=None):
    """Wall seconds of one process."""
    if before:
        before()
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV,
                          preexec_fn=pinned)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError("failed: " + " ".join(command))
    return elapsed


def peak(command, before=None):
    """Maximum resident set of one process, in kilobytes."""
    if before:
        before()
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, env=ENV, preexec_fn=pinned)
    return int(done.stderr.strip().splitlines()[-1])


def cases(cli, f, out):
    lum = lambda *args: [cli] + [str(a) for a in args]
    o = lambda name: os.path.join(out, name)
    pil_png = "from PIL import Image; import sys; Image.open(sys.argv[1]).save(sys.argv[2])"
    OUTPUTS["copy-to-png"] = {"lumetta": o("l.png"), "vips": o("v.png"), "gm": o("g.png"), "pillow": o("p.png")}
    OUTPUTS["copy-alpha-png-to-png"] = {"lumetta": o("l.png"), "vips": o("v.png"), "gm": o("g.png")}
    OUTPUTS["copy-gif-to-png"] = OUTPUTS["copy-alpha-png-to-png"]
    pil_thumb = ("from PIL import Image; import sys; im = Image.open(sys.argv[1]); "
                 "im.thumbnail((120, 120), Image.LANCZOS); im.convert('RGB').save(sys.argv[2])")
    base = o("base.jpg")
    fresh_base = lambda: shutil.copyfile(f["kleiber-14mp.jpg"], base)
    fresh_photo = lambda: shutil.copyfile(f["kleiber.jpg"], base)
    fresh_blocks = lambda: shutil.copyfile(f["kleiber-blocks.jpg"], base)
    return {
        "thumb-jpeg": [
            ("lumetta", lum("CreateThumbnail", f["kleiber.jpg"], o("l.jpg"), 120, 120), None),
            ("gm", ["gm", "convert", "-size", "240x240", f["kleiber.jpg"], "-thumbnail", "120x120", o("g.jpg")], None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber.jpg"], "-s", "120", "-o", o("v.jpg")], None),
            ("djpeg-1/8", ["djpeg", "-scale", "1/8", "-outfile", "/dev/null", f["kleiber.jpg"]], None),
        ],
        "thumb-progressive": [
            ("lumetta", lum("CreateThumbnail", f["kleiber-prog.jpg"], o("l.jpg"), 120, 120), None),
            ("djpeg-1/8", ["djpeg", "-scale", "1/8", "-outfile", "/dev/null", f["kleiber-prog.jpg"]], None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber-prog.jpg"], "-s", "120", "-o", o("v.jpg")], None),
        ],
        "resize-1280": [
            ("lumetta", lum("ResizeImage", f["kleiber.jpg"], o("l.jpg"), 1280, 1280, 25), None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber.jpg"], "-s", "1280", "-o", o("v.jpg") + "[Q=75]"], None),
            # -size lets GraphicsMagick's JPEG reader decode at the largest
            # scale that still covers the box, as the others do.
            ("gm", ["gm", "convert", "-size", "1280x1280", f["kleiber.jpg"], "-resize", "1280x1280", "-quality",
                    "75", o("g.jpg")], None),
        ],
        "thumb-png-14mp": [
            ("lumetta", lum("CreateThumbnail", f["kleiber-14mp.png"], o("l.jpg"), 120, 120), None),
            ("gm", ["gm", "convert", "-size", "240x240", f["kleiber-14mp.png"], "-thumbnail", "120x120",
                    o("g.jpg")], None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber-14mp.png"], "-s", "120", "-o", o("v.jpg")], None),
            ("pillow", ["/usr/bin/python3", "-c", pil_thumb, f["kleiber-14mp.png"], o("p.jpg")], None),
        ],
        "watermark-14mp": [
            ("lumetta", lum("WriteImage", base, f["watermark.png"], 100, 100, 0), fresh_base),
            ("gm", ["gm", "composite", "-geometry", "+100+100", f["watermark.png"], base, o("g.jpg")], fresh_base),
            ("vips", ["vips", "composite2", base, f["watermark.png"], o("v.jpg"), "over", "--x", "100", "--y",
                      "100"], fresh_base),
        ],
        # The whole-image operations on the 20-megapixel photograph, and the
        # 100-megapixel one, where memory tells whether pixels stream.
        "thumb-png-20mp": [
            ("lumetta", lum("CreateThumbnail", f["kleiber.png"], o("l.jpg"), 120, 120), None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber.png"], "-s", "120", "-o", o("v.jpg")], None),
            ("gm", ["gm", "convert", "-size", "240x240", f["kleiber.png"], "-thumbnail", "120x120", o("g.jpg")],
             None),
        ],
        "watermark-20mp": [
            ("lumetta", lum("WriteImage", base, f["watermark.png"], 100, 100, 0), fresh_photo),
            ("vips", ["vips", "composite2", base, f["watermark.png"], o("v.jpg"), "over", "--x", "100", "--y",
                      "100"], fresh_photo),
            ("gm", ["gm", "composite", "-geometry", "+100+100", f["watermark.png"], base, o("g.jpg")], fresh_photo),
        ],
        "copy-to-png": [
            ("lumetta", lum("CopyImageEx", f["kleiber.jpg"], o("l.png")), None),
            ("vips", ["vips", "copy", f["kleiber.jpg"], o("v.png")], None),
            ("gm", ["gm", "convert", f["kleiber.jpg"], o("g.png")], None),
            ("pillow", ["/usr/bin/python3", "-c", pil_png, f["kleiber.jpg"], o("p.png")], None),
        ],
        "copy-to-jpg": [
            ("lumetta", lum("CopyImageEx", f["kleiber.jpg"], o("l.jpg")), None),
            ("vips", ["vips", "copy", f["kleiber.jpg"], o("v.jpg")], None),
        ],
        "region-1000": [
            ("lumetta", lum("ReadImage", f["kleiber.jpg"], o("l.jpg"), 2000, 1000, 1000, 1000), None),
            ("vips", ["vips", "crop", f["kleiber.jpg"], o("v.jpg"), "2000", "1000", "1000", "1000"], None),
        ],
        "rotate-90": [
            ("lumetta", lum("RotateImage", base, 1), fresh_photo),
            ("vips", ["vips", "rot", f["kleiber.jpg"], o("v.jpg"), "d90"], None),
            ("jpegtran", ["jpegtran", "-rotate", "90", "-outfile", o("t.jpg"), f["kleiber.jpg"]], None),
        ],
        "rotate-90-exact": [
            ("lumetta", lum("RotateImage", base, 1), fresh_blocks),
            ("jpegtran-perfect", ["jpegtran", "-perfect", "-copy", "none", "-rotate", "90", "-outfile", o("t.jpg"),
                                  f["kleiber-blocks.jpg"]], None),
            ("vips", ["vips", "rot", f["kleiber-blocks.jpg"], o("v.jpg"), "d90"], None),
        ],
        "thumb-jpeg-100mp": [
            ("lumetta", lum("CreateThumbnail", f["kleiber-100mp.jpg"], o("l.jpg"), 120, 120), None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber-100mp.jpg"], "-s", "120", "-o", o("v.jpg")], None),
            ("gm", ["gm", "convert", "-size", "240x240", f["kleiber-100mp.jpg"], "-thumbnail", "120x120",
                    o("g.jpg")], None),
        ],
        "thumb-png-100mp": [
            ("lumetta", lum("CreateThumbnail", f["kleiber-100mp.png"], o("l.jpg"), 120, 120), None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber-100mp.png"], "-s", "120", "-o", o("v.jpg")], None),
        ],
        "copy-100mp-jpg-to-jpg": [
            ("lumetta", lum("CopyImageEx", f["kleiber-100mp.jpg"], o("l.jpg")), None),
            ("vips", ["vips", "copy", f["kleiber-100mp.jpg"], o("v.jpg")], None),
        ],
        "copy-100mp-png-to-jpg": [
            ("lumetta", lum("CopyImageEx", f["kleiber-100mp.png"], o("l.jpg")), None),
            ("vips", ["vips", "copy", f["kleiber-100mp.png"], o("v.jpg")], None),
        ],
        # The memory bound at 100 megapixels: every operation that reads
        # the whole picture and writes a small or streamed result.
        "resize-100mp-jpg": [
            ("lumetta", lum("ResizeImage", f["kleiber-100mp.jpg"], o("l.jpg"), 1280, 1280, 25), None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber-100mp.jpg"], "-s", "1280", "-o", o("v.jpg") + "[Q=75]"],
             None),
        ],
        "resize-100mp-png": [
            ("lumetta", lum("ResizeImage", f["kleiber-100mp.png"], o("l.jpg"), 1280, 1280, 25), None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber-100mp.png"], "-s", "1280", "-o", o("v.jpg") + "[Q=75]"],
             None),
        ],
        "region-100mp-jpg": [
            ("lumetta", lum("ReadImage", f["kleiber-100mp.jpg"], o("l.jpg"), 6000, 4000, 1000, 1000), None),
            ("vips", ["vips", "crop", f["kleiber-100mp.jpg"], o("v.jpg"), "6000", "4000", "1000", "1000"], None),
        ],
        "region-100mp-png": [
            ("lumetta", lum("ReadImage", f["kleiber-100mp.png"], o("l.jpg"), 6000, 4000, 1000, 1000), None),
            ("vips", ["vips", "crop", f["kleiber-100mp.png"], o("v.jpg"), "6000", "4000", "1000", "1000"], None),
        ],
        "copy-100mp-jpg-to-png": [
            ("lumetta", lum("CopyImageEx", f["kleiber-100mp.jpg"], o("l.png")), None),
            ("vips", ["vips", "copy", f["kleiber-100mp.jpg"], o("v.png")], None),
        ],
        # Sources whose rows stream too: a PNG with alpha to PNG (the file's
        # colour type decided by the pixels), 16-bit samples, a GIF and a
        # run-length bitmap.
        "copy-alpha-png-to-png": [
            ("lumetta", lum("CopyImageEx", f["kleiber-alpha.png"], o("l.png")), None),
            ("vips", ["vips", "copy", f["kleiber-alpha.png"], o("v.png")], None),
            ("gm", ["gm", "convert", f["kleiber-alpha.png"], o("g.png")], None),
        ],
        "copy-16bit-png-to-jpg": [
            ("lumetta", lum("CopyImageEx", f["kleiber-16.png"], o("l.jpg")), None),
            ("vips", ["vips", "copy", f["kleiber-16.png"], o("v.jpg")], None),
            ("gm", ["gm", "convert", f["kleiber-16.png"], o("g.jpg")], None),
        ],
        "thumb-16bit-png": [
            ("lumetta", lum("CreateThumbnail", f["kleiber-16.png"], o("l.jpg"), 120, 120), None),
            ("vipsthumbnail", ["vipsthumbnail", f["kleiber-16.png"], "-s", "120", "-o", o("v.jpg")], None),
            ("gm", ["gm", "convert", "-size", "240x240", f["kleiber-16.png"], "-thumbnail", "120x120", o("g.jpg")],
             None),
        ],
        "copy-gif-to-png": [
            ("lumetta", lum("CopyImageEx", f["kleiber.gif"], o("l.png")), None),
            ("vips", ["vips", "copy", f["kleiber.gif"], o("v.png")], None),
            ("gm", ["gm", "convert", f["kleiber.gif"], o("g.png")], None),
        ],
        "copy-rle-bmp-to-jpg": [
            ("lumetta", lum("CopyImageEx", f["kleiber-rle.bmp"], o("l.jpg")), None),
            ("gm", ["gm", "convert", f["kleiber-rle.bmp"], o("g.jpg")], None),
        ],
        "thumb-rle-bmp": [
            ("lumetta", lum("CreateThumbnail", f["kleiber-rle.bmp"], o("l.jpg"), 120, 120), None),
            ("gm", ["gm", "convert", "-size", "240x240", f["kleiber-rle.bmp"], "-thumbnail", "120x120", o("g.jpg")],
             None),
        ],
        "captcha": [
            ("lumetta", lum("GetCaptchaImage", "Xk7pQ2", "DejaVu Sans", 20, o("c.png")), None),
            ("imagemagick", ["/usr/bin/convert", "-font", "DejaVu-Sans", "-pointsize", "20", "label:Xk7pQ2",
                             o("m.png")], None),
        ],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--cli", default=os.path.join(HERE, "..", "build", "lumetta"))
    parser.add_argument("--work", default="/tmp/lumetta-bench")
    parser.add_argument("--single-thread", action="store_true", help="hold the other tools to one thread")
    parser.add_argument("--one-core", action="store_true",
                        help="run every command pinned to one CPU (implies --single-thread): threads that "
                             "overlap share that core")
    parser.add_argument("--before", help="another lumetta command line (an earlier build) to run beside it")
    parser.add_argument("case", nargs="*")
    args = parser.parse_args()
    if args.single_thread or args.one_core:
        ENV.update(SINGLE_THREAD)
    if args.one_core:
        PIN["cpu"] = max(os.sched_getaffinity(0))
    files = prepare(args.work)
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    table = cases(os.path.abspath(args.cli), files, out)
    if args.before:
        # The earlier build runs each case's lumetta command, as "before".
        for name, commands in table.items():
            for label, command, before in list(commands):
                if label == "lumetta":
                    commands.insert(1, ("before", [os.path.abspath(args.before)] + command[1:], before))
    for name in args.case or table:
        commands = table[name]
        times = {label: [] for label, _, _ in commands}
        peaks = {label: [] for label, _, _ in commands}
        for label, command, before in commands:  # warm the page cache
            run(command, before)
        for r in range(args.rounds):
            order = commands[r % len(commands):] + commands[:r % len(commands)]
            for label, command, before in order:
                times[label].append(run(command, before))
        for r in range(3):
            for label, command, before in commands:
                peaks[label].append(peak(command, before))
        print("%s (%d rounds, medians)" % (name, args.rounds))
        ours = statistics.median(times["lumetta"])
        our_rss = statistics.median(peaks["lumetta"])
        for label, _, _ in commands:
            t = statistics.median(times[label])
            rss = statistics.median(peaks[label])
            ratio = "" if label == "lumetta" else "  lumetta/%s time %.2f  peak RSS %.2f" % (
                label, ours / t, our_rss / rss)
            print("  %-16s %8.1f ms %8.1f MB%s" % (label, t * 1000, rss / 1024, ratio))
        if name in OUTPUTS:
            sizes = {label: os.path.getsize(path) for label, path in OUTPUTS[name].items() if os.path.exists(path)}
            ours_size = sizes.get("lumetta")
            print("  output sizes: " + ", ".join(
                "%s %.1f MB%s" % (label, size / 1e6, "" if label == "lumetta" or not ours_size else
                                  " (lumetta/%s %.2f)" % (label, ours_size / size))
                for label, size in sizes.items()))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
