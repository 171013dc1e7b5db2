"""Writes the icon decoder's test files into a directory, each with the pixels
of its largest entry as an independent decoder (Pillow) reads them.

Usage: make_fixtures.py OUTDIR

For every NAME.ico there is NAME.rgba (8-bit R, G, B, A rows) and a line
"NAME ico WIDTH HEIGHT TOLERANCE 96" in manifest.txt.
"""
import os
import sys

import numpy as np
from PIL import Image

OUT = sys.argv[1]
manifest = []
rng = np.random.default_rng(5)


def save(name, image, **options):
    image.save(os.path.join(OUT, name + ".ico"), **options)
    im = Image.open(os.path.join(OUT, name + ".ico"))
    im.size = max(im.info["sizes"])  # the largest entry
    im = im.convert("RGBA")
    with open(os.path.join(OUT, name + ".rgba"), "wb") as f:
        f.write(im.tobytes())
    manifest.append("%s ico %d %d 0 96" % (name, im.width, im.height))


def picture(size, with_alpha):
    yy, xx = np.mgrid[0:size, 0:size]
    rgb = np.stack([(xx * 9) % 256, (yy * 13) % 256, rng.integers(0, 256, (size, size))], axis=2)
    alpha = rng.choice(np.array([0, 90, 255]), (size, size)) if with_alpha else np.full((size, size), 255)
    # Fully transparent pixels carry no colour.
    rgb = np.where(alpha[..., None] == 0, 0, rgb)
    return Image.fromarray(np.dstack([rgb, alpha]).astype(np.uint8), "RGBA")


# Entries listed small to large and large to small, PNG and BMP payloads.
save("png_entries", picture(64, True), sizes=[(16, 16), (48, 48), (32, 32)])
save("bmp_entries", picture(64, True), sizes=[(48, 48), (16, 16), (32, 32)], bitmap_format="bmp")
save("png_256", picture(256, True), sizes=[(16, 16), (256, 256)])
save("bmp_256", picture(256, True), sizes=[(256, 256), (32, 32)], bitmap_format="bmp")
# (Pillow writes the AND mask of lower bit depths without row padding but
# reads it padded, so those are tested with hand-made icons instead.)

with open(os.path.join(OUT, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
