"""Writes the TIFF decoder's test files into a directory, each with the pixels
an independent decoder (Pillow, or the arithmetic below for layouts Pillow
reads differently) reads from it.

Usage: make_fixtures.py OUTDIR

For every NAME.tif there is NAME.rgba (8-bit R, G, B, A rows) and a line
"NAME tif WIDTH HEIGHT TOLERANCE DPI" in manifest.txt. Pillow writes most
files; tiffcp (libtiff-tools) tiles and recompresses them; a small writer
below makes the layouts neither produces (16-bit RGB, associated alpha).
"""
import os
import struct
import subprocess
import sys

import numpy as np
from PIL import Image

OUT = sys.argv[1]
manifest = []
rng = np.random.default_rng(11)
W, H = 23, 17


def path(name):
    return os.path.join(OUT, name + ".tif")


def record(name, rgba, tolerance=0, dpi=96.0, orientation=1):
    rgba = np.ascontiguousarray(rgba, dtype=np.uint8)
    with open(os.path.join(OUT, name + ".rgba"), "wb") as f:
        f.write(rgba.tobytes())
    manifest.append("%s tif %d %d %d %.4f %d" % (name, rgba.shape[1], rgba.shape[0], tolerance, dpi, orientation))


def reference(name, tolerance=0, dpi=96.0, orientation=1):
    """Pillow's pixels, as stored (Pillow applies no orientation)."""
    record(name, np.asarray(Image.open(path(name)).convert("RGBA")), tolerance, dpi, orientation)


def tiffset(name, tag, value):
    subprocess.run(["tiffset", "-s", str(tag), str(value), path(name)], check=True)


def tiffcp(src, dst, *args):
    subprocess.run(["tiffcp", *args, path(src), path(dst)], check=True)


def write_raw(name, width, height, samples, bits, data, photometric, extra=None, big_endian=False):
    """Uncompressed single-strip TIFF of interleaved samples."""
    e = ">" if big_endian else "<"
    entries = []
    tail = bytearray()
    header = 8
    n_tags = 10 + (1 if extra is not None else 0)
    ifd_size = 2 + 12 * n_tags + 4
    data_at = header + ifd_size

    def extra_offset(payload):
        nonlocal tail
        at = data_at + len(tail)
        tail += payload
        return at

    bits_field = (3, samples, extra_offset(struct.pack(e + "H" * samples, *([bits] * samples)))) if samples > 2 \
        else (3, samples, bits)
    strip_at = extra_offset(b"")
    entries = [
        (256, 4, 1, width), (257, 4, 1, height), (258,) + bits_field, (259, 3, 1, 1), (262, 3, 1, photometric),
        (273, 4, 1, 0), (277, 3, 1, samples), (278, 4, 1, height), (279, 4, 1, len(data)), (284, 3, 1, 1),
    ]
    if extra is not None:
        entries.append((338, 3, 1, extra))
    entries.sort()
    out = bytearray(b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", 8) + struct.pack(e + "H", len(entries))
    strip_at = data_at + len(tail)
    for tag, typ, count, value in entries:
        if tag == 273:
            value = strip_at
        if typ == 3 and count == 1:
            out += struct.pack(e + "HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack(e + "HHII", tag, typ, count, value)
    out += struct.pack(e + "I", 0) + tail + data
    with open(path(name), "wb") as f:
        f.write(out)


# Smooth ramps and noise, so predictors and every compression have work.
yy, xx = np.mgrid[0:H, 0:W]
rgb = np.stack([(xx * 11) % 256, (yy * 15) % 256, rng.integers(0, 256, (H, W))], axis=2).astype(np.uint8)
alpha = rng.choice(np.array([0, 1, 64, 128, 200, 255], dtype=np.uint8), (H, W))
rgb_image = Image.fromarray(rgb, "RGB")

rgb_image.save(path("rgb_none"), dpi=(300, 300))
reference("rgb_none", dpi=300)
for name, compression in [("rgb_lzw", "tiff_lzw"), ("rgb_deflate", "tiff_adobe_deflate"), ("rgb_packbits", "packbits")]:
    rgb_image.save(path(name), compression=compression)
    reference(name)
rgb_image.save(path("rgb_jpeg"), compression="jpeg", quality=90)
reference("rgb_jpeg", tolerance=2)
tiffcp("rgb_none", "rgb_lzw_predictor", "-c", "lzw:2")
reference("rgb_lzw_predictor", dpi=300)
tiffcp("rgb_none", "rgb_tiled_deflate", "-t", "-w", "16", "-l", "16", "-c", "zip:2")
reference("rgb_tiled_deflate", dpi=300)
tiffcp("rgb_none", "rgb_big_endian", "-B", "-c", "packbits")
reference("rgb_big_endian", dpi=300)
tiffcp("rgb_none", "rgb_strips_of_3", "-r", "3", "-c", "lzw")
reference("rgb_strips_of_3", dpi=300)
tiffcp("rgb_none", "rgb_jpeg_ycbcr", "-c", "jpeg:90", "-r", "16")
reference("rgb_jpeg_ycbcr", tolerance=2, dpi=300)
tiffcp("rgb_none", "rgb_planes_separate", "-p", "separate", "-c", "lzw")
reference("rgb_planes_separate", dpi=300)
tiffcp("rgb_lzw", "rgb_resolution_cm", "-c", "lzw")
tiffset("rgb_resolution_cm", 296, 3)
tiffset("rgb_resolution_cm", 282, 118.11)
tiffset("rgb_resolution_cm", 283, 118.11)
reference("rgb_resolution_cm", dpi=299.9994)
tiffcp("rgb_lzw", "rgb_resolution_no_unit", "-c", "lzw")
tiffset("rgb_resolution_no_unit", 296, 1)
reference("rgb_resolution_no_unit", dpi=96)
tiffcp("rgb_lzw", "rgb_orientation_6", "-c", "lzw")
tiffset("rgb_orientation_6", 274, 6)
# Pillow turns the picture upright; the decoder gives the stored rows.
record("rgb_orientation_6", np.asarray(Image.open(path("rgb_lzw")).convert("RGBA")), orientation=6)

rgba_image = Image.fromarray(np.dstack([rgb, alpha]), "RGBA")
rgba_image.save(path("rgba_unassociated_lzw"), compression="tiff_lzw")
reference("rgba_unassociated_lzw")
tiffcp("rgba_unassociated_lzw", "rgba_unassociated_tiled", "-t", "-w", "16", "-l", "16")
reference("rgba_unassociated_tiled")
# Associated alpha: colours stored premultiplied; the straight values are
# what the decoder must give back (within rounding of the division).
premultiplied = (rgb.astype(np.uint32) * alpha[..., None] + 127) // 255
write_raw("rgba_associated", W, H, 4, 8, np.dstack([premultiplied, alpha]).astype(np.uint8).tobytes(), 2, extra=1)
straight = np.where(alpha[..., None] > 0,
                    np.minimum(255, (premultiplied * 255 + alpha[..., None] // 2) // np.maximum(alpha[..., None], 1)), 0)
record("rgba_associated", np.dstack([straight, alpha]), tolerance=0)

grey = ((xx * 7 + yy * 5) % 256).astype(np.uint8)
Image.fromarray(grey, "L").save(path("grey8_deflate"), compression="tiff_adobe_deflate")
reference("grey8_deflate")
Image.fromarray(np.dstack([grey, alpha]), "LA").save(path("grey_alpha"), compression="tiff_lzw")
reference("grey_alpha")
bilevel = Image.fromarray(((xx + yy) % 3 == 0).astype(np.uint8) * 255, "L").convert("1")
for name, compression in [("bilevel_g4", "group4"), ("bilevel_g3", "group3"), ("bilevel_packbits", "packbits"),
                          ("bilevel_none", None)]:
    bilevel.save(path(name), compression=compression)
    reference(name)
rgb_image.convert("P", palette=Image.ADAPTIVE, colors=60).save(path("palette_lzw"), compression="tiff_lzw")
reference("palette_lzw")
tiffcp("palette_lzw", "palette_tiled", "-t", "-w", "16", "-l", "16")
reference("palette_tiled")
Image.fromarray(np.dstack([rgb, 255 - rgb[..., :1]]), "CMYK").save(path("cmyk_lzw"), compression="tiff_lzw")
reference("cmyk_lzw", tolerance=1)

# 16 bits a sample: 8-bit readers keep the high byte (within a unit).
grey16 = (xx * 2851 + yy * 977).astype(np.uint16)
Image.fromarray(grey16, "I;16").save(path("grey16"))
g8 = (grey16 >> 8).astype(np.uint8)
record("grey16", np.dstack([g8, g8, g8, np.full_like(g8, 255)]), tolerance=1)
rgb16 = np.stack([xx * 2851, yy * 3877, (xx * yy * 613) % 65536], axis=2).astype(np.uint16)
write_raw("rgb16_big_endian", W, H, 3, 16, rgb16.astype(">u2").tobytes(), 2, big_endian=True)
record("rgb16_big_endian", np.dstack([(rgb16 >> 8).astype(np.uint8), np.full((H, W), 255, np.uint8)]), tolerance=1)
tiffcp("rgb16_big_endian", "rgb16_lzw_predictor", "-L", "-c", "lzw:2")
record("rgb16_lzw_predictor", np.dstack([(rgb16 >> 8).astype(np.uint8), np.full((H, W), 255, np.uint8)]), tolerance=1)

alpha16 = (alpha.astype(np.uint16) * 257 + rng.integers(0, 200, (H, W))).astype(np.uint16)
write_raw("rgba16_unassociated", W, H, 4, 16, np.dstack([rgb16, alpha16]).astype("<u2").tobytes(), 2, extra=2)
record("rgba16_unassociated", np.dstack([(rgb16 >> 8), (alpha16 >> 8)]).astype(np.uint8), tolerance=1)
# CMYK: each channel (255 - ink) * (255 - K) / 255, as Pillow converts.
cmyk16 = np.dstack([rgb16, (xx * 1500).astype(np.uint16)])
write_raw("cmyk16", W, H, 4, 16, cmyk16.astype("<u2").tobytes(), 5)
ink = (cmyk16 >> 8).astype(np.uint32)
rgb_from_cmyk = (255 - ink[..., :3]) * (255 - ink[..., 3:]) // 255
record("cmyk16", np.dstack([rgb_from_cmyk, np.full((H, W), 255)]).astype(np.uint8), tolerance=1)

# Two pages: the first is the image.
rgb_image.save(path("two_pages"), save_all=True, append_images=[Image.new("RGB", (5, 5), "red")])
reference("two_pages")

with open(os.path.join(OUT, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
