"""Writes the BMP decoder's test files into a directory, each with the pixels
an independent decoder (Pillow) reads from it.

Usage: make_fixtures.py OUTDIR

For every NAME.bmp there is NAME.rgba (8-bit R, G, B, A rows as Pillow
decodes the file) and a line "NAME bmp WIDTH HEIGHT TOLERANCE DPI" in
manifest.txt. The files are built byte by byte here, so each header layout,
bit depth and mask set is one the decoder must read; a few more are Pillow's
own output.
"""
import os
import random
import struct
import sys

from PIL import Image

OUT = sys.argv[1]
manifest = []
rng = random.Random(7)


def path(name):
    return os.path.join(OUT, name)


def reference(name, tolerance=0):
    with open(path(name + ".bmp"), "rb") as f:
        data = f.read()
    # Resolution as the file states it: pixels per metre, none in OS/2 core headers.
    ppm = struct.unpack_from("<i", data, 38)[0] if struct.unpack_from("<I", data, 14)[0] >= 40 else 0
    dpi = ppm * 0.0254 if ppm > 0 else 96.0
    im = Image.open(path(name + ".bmp")).convert("RGBA")
    with open(path(name + ".rgba"), "wb") as f:
        f.write(im.tobytes())
    manifest.append("%s bmp %d %d %d %.4f" % (name, im.width, im.height, tolerance, dpi))


def pack_rows(rows, bpp):
    """Stored rows (lists of pixel values) packed at bpp bits, padded to 4 bytes."""
    out = bytearray()
    for row in rows:
        if bpp < 8:
            bits = 0
            nbits = 0
            data = bytearray()
            for v in row:
                bits = (bits << bpp) | v
                nbits += bpp
                if nbits == 8:
                    data.append(bits)
                    bits = nbits = 0
            if nbits:
                data.append(bits << (8 - nbits))
        else:
            data = b"".join(v.to_bytes(bpp // 8, "little") for v in row)
        data = bytes(data) + b"\0" * (-len(data) % 4)
        out += data
    return bytes(out)


def info_header(size, w, h, bpp, compression=0, colors=0, ppm=2835, masks=None, cs=True):
    hdr = struct.pack("<IiiHHIIiiII", size, w, h, 1, bpp, compression, 0, ppm, ppm, colors, 0)
    if size > 40:
        m = list(masks or (0, 0, 0, 0)) + [0] * 4
        hdr += struct.pack("<IIII", *m[:4])[: size - 40]
    if size >= 108:
        hdr += struct.pack("<I", 0x73524742 if cs else 0) + b"\0" * 36 + b"\0" * 12
    if size == 124:
        hdr += struct.pack("<IIII", 4, 0, 0, 0)
    assert len(hdr) == size, (len(hdr), size)
    return hdr


def write(name, dib_header, table, pixels):
    off = 14 + len(dib_header) + len(table)
    data = b"BM" + struct.pack("<IHHI", off + len(pixels), 0, 0, off) + dib_header + table + pixels
    with open(path(name + ".bmp"), "wb") as f:
        f.write(data)


def palette(n, entry=4):
    cols = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(n)]
    return b"".join(bytes([b, g, r] + [0] * (entry - 3)) for r, g, b in cols)


def indexed(name, w, h, bpp, colors=0, header=40, topdown=False):
    n = colors or (1 << bpp)
    rows = [[rng.randrange(n) for _ in range(w)] for _ in range(h)]
    if header == 12:
        hdr = struct.pack("<IHHHH", 12, w, h, 1, bpp)
        table = palette(1 << bpp, 3)
    else:
        hdr = info_header(header, w, -h if topdown else h, bpp, colors=colors)
        table = palette(n)
    write(name, hdr, table, pack_rows(rows, bpp))
    reference(name)


def direct(name, w, h, bpp, masks=None, header=40, compression=0, topdown=False, alpha=False, ppm=2835):
    def value(bits):
        return rng.randrange(1 << bits)

    if bpp == 16:
        rows = [[value(16) for _ in range(w)] for _ in range(h)]
    elif bpp == 24:
        rows = [[value(24) for _ in range(w)] for _ in range(h)]
    else:
        rows = [[value(24) | ((rng.choice([0, 1, 128, 200, 255]) if alpha else rng.randrange(256)) << 24)
                 for _ in range(w)] for _ in range(h)]
    if header == 12:
        hdr = struct.pack("<IHHHH", 12, w, h, 1, bpp)
    else:
        hdr = info_header(header, w, -h if topdown else h, bpp, compression, ppm=ppm, masks=masks)
    table = b""
    if compression == 3 and header == 40:
        table = struct.pack("<III", *masks[:3])
    write(name, hdr, table, pack_rows(rows, bpp))
    # Pillow widens 5- and 6-bit channels by truncating where we round.
    reference(name, tolerance=1 if bpp == 16 else 0)


indexed("pal1", 13, 7, 1)
indexed("pal4", 9, 5, 4)
indexed("pal8", 17, 6, 8)
indexed("pal8_short_palette", 11, 4, 8, colors=20)
indexed("pal4_topdown", 10, 3, 4, topdown=True)
indexed("os2_core_pal8", 6, 5, 8, header=12)
indexed("os2_core_pal1", 19, 3, 1, header=12)
direct("rgb555", 7, 3, 16)
direct("rgb565_bitfields", 9, 4, 16, masks=(0xF800, 0x07E0, 0x001F), compression=3)
direct("rgb555_bitfields", 5, 2, 16, masks=(0x7C00, 0x03E0, 0x001F), compression=3)
direct("rgb24", 5, 4, 24, ppm=3780)
direct("rgb24_topdown", 6, 5, 24, topdown=True)
direct("rgb24_no_resolution", 3, 3, 24, ppm=0)
direct("os2_core_rgb24", 7, 2, 24, header=12)
direct("rgb32_no_alpha", 4, 3, 32)
direct("rgb32_bitfields", 4, 3, 32, masks=(0xFF0000, 0xFF00, 0xFF), compression=3)
direct("v4_alpha", 5, 5, 32, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), header=108, compression=3, alpha=True)
direct("v5_alpha", 7, 3, 32, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), header=124, compression=3, alpha=True)
direct("v5_alpha_topdown", 3, 4, 32, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), header=124, compression=3,
       alpha=True, topdown=True)

# Pillow's own writer.
src = Image.new("RGB", (21, 9))
src.putdata([(x * 12 % 256, y * 28 % 256, (x * y * 7) % 256) for y in range(9) for x in range(21)])
src.save(path("pillow_rgb.bmp"), dpi=(150, 150))
reference("pillow_rgb")
src.convert("P", palette=Image.ADAPTIVE, colors=200).save(path("pillow_p.bmp"))
reference("pillow_p")
src.convert("1").save(path("pillow_1.bmp"))
reference("pillow_1")

with open(path("manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
