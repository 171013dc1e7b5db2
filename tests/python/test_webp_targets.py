"""WebP targets through the shared library: the kind of file each source
gives (lossy from lossy data, lossless from lossless data, lossy at the
quality ResizeImage asks for), every output read back by a second reader,
libwebp's dwebp, and compared with the source: lossless outputs exactly,
lossy ones within a mean difference of a few levels."""
import os
import shutil
import subprocess
import unittest

import numpy as np
from PIL import Image

from ctypes_host import HostTest


def kind(path):
    """"lossy" or "lossless" by the file's first picture's chunk (VP8 or
    VP8L, inside the first frame of an animation)."""
    with open(path, "rb") as f:
        data = f.read()
    at = 12
    while at + 8 <= len(data):
        tag, length = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        if tag in (b"VP8 ", b"ALPH"):
            return "lossy"
        if tag == b"VP8L":
            return "lossless"
        at += 8 + 16 if tag == b"ANMF" else 8 + length + (length & 1)
    return "none"


@unittest.skipUnless(shutil.which("dwebp"), "dwebp (Debian's webp package) is not installed")
class WebpTargets(HostTest):
    prefix = "lumetta-webp-"

    def dwebp(self, path):
        """RGBA pixels as dwebp decodes the file."""
        out = path + ".pam"
        subprocess.run(["dwebp", "-quiet", "-pam", path, "-o", out], check=True)
        with open(out, "rb") as f:
            data = f.read()
        header, body = data.split(b"ENDHDR\n", 1)
        fields = dict(line.split(b" ", 1) for line in header.split(b"\n")[1:] if b" " in line)
        w, h = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
        self.assertEqual(int(fields[b"DEPTH"]), 4)
        return np.frombuffer(body, np.uint8).reshape(h, w, 4).astype(int)

    def photo(self, name, size=(96, 64)):
        """Smooth colour with edges, as a photograph's areas look to a coder."""
        w, h = size
        y, x = np.mgrid[0:h, 0:w]
        rgb = np.stack([128 + 100 * np.sin(x / 9.0), y * 255 // h, np.where((x // 16 + y // 16) % 2, 190, 50)], -1)
        im = Image.fromarray(rgb.astype(np.uint8))
        path = self.path(name)
        if name.endswith(".webp"):
            im.save(path, quality=80)
        else:
            im.save(path, quality=90)
        return path, np.asarray(im.convert("RGBA")).astype(int)

    def graphic(self, name, alpha=True):
        """Few colours, hard edges, transparent holes: a screenshot's or a
        logo's pixels."""
        w, h = 40, 30
        im = Image.new("RGBA", (w, h))
        im.putdata([((x * 37) % 256, (y * 53) % 256, 200 if (x // 5 + y // 5) % 2 else 20,
                     (0 if (x + y) % 9 == 0 else 255) if alpha else 255) for y in range(h) for x in range(w)])
        path = self.path(name)
        im.save(path, lossless=True) if name.endswith(".webp") else im.save(path)
        pixels = np.asarray(im).astype(int)
        return path, pixels

    def assert_same_visible(self, got, want):
        """Every pixel's alpha, and the colour of those that show."""
        self.assertEqual(got.shape, want.shape)
        np.testing.assert_array_equal(got[..., 3], want[..., 3])
        shown = want[..., 3] > 0
        np.testing.assert_array_equal(got[shown][:, :3], want[shown][:, :3])

    def test_lossless_sources_give_exact_lossless_files(self):
        for name in ("logo.png", "logo.gif", "logo.bmp", "logo.tif", "logo.webp"):
            with self.subTest(source=name):
                source, pixels = self.graphic(name, alpha=not name.endswith((".bmp", ".gif")))
                with Image.open(source) as im:
                    pixels = np.asarray(im.convert("RGBA")).astype(int)
                target = self.path("out.webp")
                self.assertEqual(self.call("CopyImageEx", source, target), 1)
                self.assertEqual(kind(target), "lossless")
                self.assert_same_visible(self.dwebp(target), pixels)
                os.remove(target)

    def test_lossy_sources_and_a_quality_asked_for_give_lossy_files(self):
        jpeg, jpeg_pixels = self.photo("photo.jpg")
        lossy, lossy_pixels = self.photo("photo.webp")
        png, png_pixels = self.photo("photo.png")
        out = self.path("out.webp")
        cases = [
            # call, arguments after the target, what the output must match, its kind
            ("CopyImageEx", jpeg, (), jpeg_pixels, "lossy"),
            ("CopyImageEx", lossy, (), lossy_pixels, "lossy"),
            # A thumbnail drawn from a JPEG is a picture of lossy origin.
            ("CreateThumbnail", jpeg, (200, 200), jpeg_pixels, "lossy"),
            ("ResizeImage", jpeg, (96, 96, -1), jpeg_pixels, "lossy"),
            ("ResizeImage", png, (96, 96, -1), png_pixels, "lossless"),
            ("ResizeImage", png, (96, 96, 10), png_pixels, "lossy"),
        ]
        for call, source, args, want, expected in cases:
            with self.subTest(call=call, source=os.path.basename(source), args=args):
                with Image.open(source) as im:
                    decoded = np.asarray(im.convert("RGBA")).astype(int)
                self.assertEqual(self.call(call, source, out, *args), 1)
                self.assertEqual(kind(out), expected)
                got = self.dwebp(out)
                self.assertEqual(got.shape, decoded.shape)
                if expected == "lossless":
                    np.testing.assert_array_equal(got, decoded)
                else:
                    # The source's picture (a wrong, shifted or channel-swapped
                    # one is off by tens); the default quality is set for
                    # photographs, and this picture's hard colour edges at
                    # halved chroma cost it some 8 at that quality.
                    self.assertLess(np.abs(got[..., :3] - decoded[..., :3]).mean(), 10.0)
                    np.testing.assert_array_equal(got[..., 3], 255)
                os.remove(out)

    def test_quality_asked_for_sets_the_lossy_quality(self):
        png, _ = self.photo("photo.png", size=(160, 120))
        sizes = []
        for compression in (60, 25, 0):
            out = self.path("q%d.webp" % compression)
            self.assertEqual(self.call("ResizeImage", png, out, 160, 160, compression), 1)
            self.assertEqual(kind(out), "lossy")
            sizes.append(os.path.getsize(out))
        self.assertLess(sizes[0], sizes[1])
        self.assertLess(sizes[1], sizes[2])
        # No quality asked for (a negative compression): lossless, as the
        # source is; a quality below 0 is refused, as for JPEG.
        out = self.path("none.webp")
        self.assertEqual(self.call("ResizeImage", png, out, 160, 160, -5), 1)
        self.assertEqual(kind(out), "lossless")
        out = self.path("refused.webp")
        self.assertEqual(self.call("ResizeImage", png, out, 160, 160, 130), 0)
        self.assertFalse(os.path.exists(out))

    def test_a_webp_file_is_turned_and_drawn_on_in_its_own_kind(self):
        for name, maker in (("photo.webp", self.photo), ("logo.webp", self.graphic)):
            with self.subTest(source=name):
                path, _ = maker(name)
                was = kind(path)
                with Image.open(path) as im:
                    before = np.asarray(im.convert("RGBA")).astype(int)
                self.assertEqual(self.call("RotateImage", path, 1), 1)
                self.assertEqual(kind(path), was)
                turned = self.dwebp(path)
                want = np.rot90(before, -1)
                self.assertEqual(turned.shape, want.shape)
                if was == "lossless":
                    self.assert_same_visible(turned, want)
                else:
                    self.assertLess(np.abs(turned[..., :3] - want[..., :3]).mean(), 6.0)
                overlay = self.path("dot.png")
                Image.new("RGB", (12, 10), (255, 0, 0)).save(overlay)
                self.assertEqual(self.call("WriteImage", path, overlay, 4, 5, 0), 1)
                self.assertEqual(kind(path), was)
                drawn = self.dwebp(path)
                # Inside the overlay, away from the edges lossy chroma blurs.
                self.assertTrue((np.abs(drawn[8:12, 7:13, :3] - [255, 0, 0]) < 40).all())
