"""Writes the GIF decoder's test files into a directory, each with the pixels
an independent decoder (Pillow) reads from it, and a photograph for the
encoder.

Usage: make_fixtures.py OUTDIR

For every NAME.gif there is NAME.rgba (8-bit R, G, B, A rows of the first
frame as Pillow decodes it) and a line "NAME WIDTH HEIGHT" in manifest.txt.
photo.png is a real photograph (a Debian wallpaper when installed) at
320 x 180, with photo.rgba beside it.
"""
import os
import random
import sys

from PIL import Image

OUT = sys.argv[1]
manifest = []
rng = random.Random(11)


def save(name, im, **options):
    im.save(os.path.join(OUT, name + ".gif"), **options)
    ref = Image.open(os.path.join(OUT, name + ".gif")).convert("RGBA")
    with open(os.path.join(OUT, name + ".rgba"), "wb") as f:
        f.write(ref.tobytes())
    manifest.append("%s %d %d" % (name, ref.width, ref.height))


def gradient(w, h):
    im = Image.new("RGB", (w, h))
    im.putdata([(x * 255 // w, y * 255 // h, (x * y) % 256) for y in range(h) for x in range(w)])
    return im


def palette_image(w, h, colours):
    im = Image.new("P", (w, h))
    im.putpalette([rng.randrange(256) for _ in range(3 * colours)])
    im.putdata([rng.randrange(colours) for _ in range(w * h)])
    return im


save("interlaced", gradient(61, 47).quantize(200), interlace=True)
save("plain87a", gradient(23, 9).quantize(16), interlace=False)
save("transparent", palette_image(33, 21, 8), transparency=3, interlace=False)
save("transparent-interlaced", palette_image(40, 37, 64), transparency=0, interlace=True)
frames = [palette_image(20, 20, 4), palette_image(20, 20, 4)]
save("animated", frames[0], save_all=True, append_images=frames[1:], duration=100, loop=0)

source = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg"
if not os.path.exists(source):
    source = os.path.join(os.path.dirname(__file__), "..", "raster", "photo.jpg")
photo = Image.open(source).convert("RGB").resize((320, 180), Image.LANCZOS)
photo.save(os.path.join(OUT, "photo.png"))
with open(os.path.join(OUT, "photo.rgba"), "wb") as f:
    f.write(photo.convert("RGBA").tobytes())

with open(os.path.join(OUT, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
