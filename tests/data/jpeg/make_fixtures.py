"""Writes the JPEG decoder's test files into a directory, each with the
pixels an independent decoder (Pillow) reads from it.

Usage: make_fixtures.py OUTDIR

For every NAME.jpg there is NAME.rgb (8-bit R, G, B rows as Pillow decodes
the file, orientation applied) and a line "NAME WIDTH HEIGHT" in
manifest.txt. Files whose pixels are not compared (resolution, hostile
files) have no .rgb.
"""
import math
import os
import struct
import subprocess
import sys

from PIL import Image, ImageFile, ImageOps, TiffImagePlugin

ImageFile.LOAD_TRUNCATED_IMAGES = True
OUT = sys.argv[1]
manifest = []


def path(name):
    return os.path.join(OUT, name)


def reference(name, image=None):
    """Records Pillow's reading of NAME.jpg (or the given image)."""
    im = image if image is not None else Image.open(path(name + ".jpg"))
    im = ImageOps.exif_transpose(im).convert("RGB")
    with open(path(name + ".rgb"), "wb") as f:
        f.write(im.tobytes())
    manifest.append("%s %d %d" % (name, im.width, im.height))


def picture(w, h):
    """Smooth ramps, a hard diagonal edge and fine stripes: a bit of everything."""
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            r = int(255 * x / max(1, w - 1))
            g = int(127.5 + 127.5 * math.sin(x * 0.3 + y * 0.2))
            b = 230 if x + 2 * y > w else 30
            if (x // 2) % 7 == 0:
                g = 255 - g
            px[x, y] = (r, g, b)
    return im


pic = picture(67, 45)
pic.save(path("baseline420.jpg"), quality=90, subsampling=2)
pic.save(path("baseline444.jpg"), quality=90, subsampling=0)
pic.save(path("progressive.jpg"), quality=85, progressive=True)
pic.convert("L").save(path("grey.jpg"), quality=90)
pic.convert("CMYK").save(path("cmyk_adobe.jpg"), quality=95)
subprocess.run(["jpegtran", "-restart", "1B", "-outfile", path("restart.jpg"), path("baseline420.jpg")],
               check=True)
for name in ["baseline420", "baseline444", "progressive", "grey", "cmyk_adobe", "restart"]:
    reference(name)

# Cut off in the middle of the entropy-coded data.
big = picture(160, 120)
for name, kwargs in [("truncated", {}), ("truncated_progressive", {"progressive": True})]:
    big.save(path("full.jpg"), quality=90, **kwargs)
    data = open(path("full.jpg"), "rb").read()
    with open(path(name + ".jpg"), "wb") as f:
        f.write(data[: len(data) * 6 // 10])
    reference(name)
os.remove(path("full.jpg"))

# Orientation: quadrants red, green / blue, white (8 x 8 aligned) on a
# 32 x 16 image, tagged 1..8.
quad = Image.new("RGB", (32, 16), (255, 255, 255))
quad.paste((255, 0, 0), (0, 0, 16, 8))
quad.paste((0, 255, 0), (16, 0, 32, 8))
quad.paste((0, 0, 255), (0, 8, 16, 16))
for n in range(1, 9):
    exif = Image.Exif()
    exif[0x0112] = n
    quad.save(path("orient%d.jpg" % n), quality=95, subsampling=0, exif=exif.tobytes())
    reference("orient%d" % n)


# Resolution sources.
def exif_resolution(value, unit):
    exif = Image.Exif()
    exif[0x011A] = TiffImagePlugin.IFDRational(value, 1)
    exif[0x011B] = TiffImagePlugin.IFDRational(value, 1)
    exif[0x0128] = unit
    return exif.tobytes()


small = picture(16, 16)
small.save(path("res_jfif300.jpg"), dpi=(300, 300))
small.save(path("res_exif72.jpg"), exif=exif_resolution(72, 2))
small.save(path("res_exif_cm.jpg"), exif=exif_resolution(100, 3))
small.save(path("res_both.jpg"), dpi=(300, 300), exif=exif_resolution(72, 2))
small.save(path("res_none.jpg"))
data = bytearray(open(path("res_jfif300.jpg"), "rb").read())
assert data[6:11] == b"JFIF\0"
data[13:18] = struct.pack(">BHH", 2, 118, 118)  # dots per centimetre
open(path("res_jfif_dpcm.jpg"), "wb").write(data)
data[13:18] = struct.pack(">BHH", 0, 2, 1)  # aspect ratio only
open(path("res_aspect.jpg"), "wb").write(data)

# More scans than any real file has: one scan of a progressive file
# (with the tables before it) repeated until there are 3000.
def segments(data):
    """(start, end) of each marker segment, a scan counting with its data."""
    out, i = [], 2
    while i + 4 <= len(data) and data[i] == 0xFF:
        marker = data[i + 1]
        if marker == 0xD9:
            break
        end = i + 2 + struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker == 0xDA:
            while not (data[end] == 0xFF and data[end + 1] not in (0,) + tuple(range(0xD0, 0xD8))):
                end += 1
        out.append((marker, i, end))
        i = end
    return out


data = open(path("progressive.jpg"), "rb").read()
segs = segments(data)
last_sos = max(i for i, s in enumerate(segs) if s[0] == 0xDA)
first = last_sos
while segs[first - 1][0] == 0xC4:
    first -= 1
repeat = data[segs[first][1]:segs[last_sos][2]]
with open(path("many_scans.jpg"), "wb") as f:
    f.write(data[:segs[last_sos][2]] + repeat * 3000 + b"\xff\xd9")

# A real photograph at 1/8 scale (Pillow's draft mode scales in the decoder).
photo = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg"
if os.path.exists(photo):
    im = Image.open(photo)
    im.draft("RGB", (im.width // 8, im.height // 8))
    reference("kleiber_8", im)

with open(path("manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
