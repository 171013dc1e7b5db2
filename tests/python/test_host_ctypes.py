"""CopyImageEx, RotateImage, CreateImage and GetImageInfo called from Python
through ctypes, as a foreign host calls the library, with Pillow as the
independent reader of what was written."""
import ctypes
import os
import unittest

from PIL import Image, ImageChops, ImageStat

from ctypes_host import I32, HostTest, wide

T = Image.Transpose
# The library's rotate-flip codes (clockwise turns, then a left-right
# mirror for 4..7) as Pillow's transpositions (counter-clockwise turns).
TRANSPOSE = {
    0: None,
    1: T.ROTATE_270,
    2: T.ROTATE_180,
    3: T.ROTATE_90,
    4: T.FLIP_LEFT_RIGHT,
    5: T.TRANSPOSE,
    6: T.FLIP_TOP_BOTTOM,
    7: T.TRANSVERSE,
}


def blocks(size):
    """An opaque picture with no symmetry: four colour blocks split off-centre."""
    w, h = size
    colours = [(224, 32, 32), (32, 192, 64), (32, 64, 224), (240, 224, 64)]
    im = Image.new("RGB", size)
    im.putdata([colours[(x >= w // 3) + 2 * (y >= h * 2 // 3)] for y in range(h) for x in range(w)])
    return im


class HostThroughCtypes(HostTest):
    prefix = "lumetta-ctypes-"

    def info(self, path):
        w, h, dpi = I32(-1), I32(-1), I32(-1)
        result = self.fns["GetImageInfo"](wide(path), ctypes.byref(w), ctypes.byref(h), ctypes.byref(dpi))
        return w.value, h.value, dpi.value, result

    def save(self, im, name, **options):
        path = self.path(name)
        im.save(path, **options)
        return path

    def test_copy_writes_the_same_picture_in_every_format(self):
        picture = blocks((48, 32))
        source = self.save(picture, "source.png")
        # JPEG may lose what Pillow's own encoder loses at the default
        # quality of 75 (saturated colours suffer from chroma subsampling).
        with Image.open(self.save(picture, "pillow.jpg", quality=75)) as im:
            jpeg = max(ImageStat.Stat(ImageChops.difference(im.convert("RGB"), picture)).mean) + 1
        # (target, Pillow's format name, largest mean channel difference)
        for target, fmt, tolerance in [
            ("copy.bmp", "BMP", 0),
            ("copy.png", "PNG", 0),
            ("copy.tif", "TIFF", 0),
            ("copy.gif", "GIF", 0),
            ("copy.jpg", "JPEG", jpeg),
            ("copy.JPEG", "JPEG", jpeg),
        ]:
            with self.subTest(target=target):
                self.assertEqual(self.call("CopyImageEx", source, self.path(target)), 1)
                with Image.open(self.path(target)) as im:
                    self.assertEqual(im.format, fmt)
                    self.assertEqual(im.size, picture.size)
                    got = im.convert("RGB")
                diff = ImageChops.difference(got, picture)
                if tolerance == 0:
                    self.assertIsNone(diff.getbbox(), "pixels differ")
                else:
                    self.assertLessEqual(max(ImageStat.Stat(diff).mean), tolerance)
        self.assertEqual(self.call("CopyImageEx", source, self.path("copy.txt")), 0)
        self.assertFalse(os.path.exists(self.path("copy.txt")))

    def test_rotate_codes_match_pillow_transpositions(self):
        # Six different pixels, so every one of the eight results differs.
        original = Image.new("RGBA", (3, 2))
        original.putdata([(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255),
                          (255, 255, 0, 255), (0, 255, 255, 128), (255, 0, 255, 0)])
        for ext in (".png", ".bmp", ".tif"):
            for code, transposition in TRANSPOSE.items():
                with self.subTest(ext=ext, code=code):
                    path = self.save(original, "turn.png")
                    if ext != ".png":
                        self.assertEqual(self.call("CopyImageEx", path, self.path("turn" + ext)), 1)
                        path = self.path("turn" + ext)
                    self.assertEqual(self.call("RotateImage", path, code), 1)
                    expected = original if transposition is None else original.transpose(transposition)
                    with Image.open(path) as im:
                        got = im.convert("RGBA")
                    self.assertEqual(got.size, expected.size)
                    self.assertEqual(list(got.getdata()), list(expected.getdata()))
        # GIF keeps the palette colours, opaque ones only.
        opaque = blocks((5, 3))
        for code, transposition in TRANSPOSE.items():
            with self.subTest(ext=".gif", code=code):
                path = self.path("turn.gif")
                self.assertEqual(self.call("CopyImageEx", self.save(opaque, "o.png"), path), 1)
                self.assertEqual(self.call("RotateImage", path, code), 1)
                expected = opaque if transposition is None else opaque.transpose(transposition)
                with Image.open(path) as im:
                    self.assertEqual(list(im.convert("RGB").getdata()), list(expected.getdata()))

    def test_create_image_png_is_all_transparent(self):
        path = self.path("blank.png")
        self.assertEqual(self.call("CreateImage", path, 300, 200), 1)
        with Image.open(path) as im:
            self.assertEqual(im.format, "PNG")
            self.assertEqual(im.size, (300, 200))
            self.assertEqual(im.convert("RGBA").getchannel("A").getextrema(), (0, 0))

    def test_get_image_info_reads_size_and_resolution(self):
        big = blocks((640, 480))
        text = self.path("notes.txt")
        with open(text, "w") as f:
            f.write("not a picture\n")
        cases = [
            (self.save(big, "72.png", dpi=(72, 72)), (640, 480, 72, 1)),
            (self.save(big, "72.jpg", dpi=(72, 72)), (640, 480, 72, 1)),
            (self.save(big, "300.tif", dpi=(300, 150)), (640, 480, 300, 1)),  # horizontal only
            (self.save(big, "none.png"), (640, 480, 96, 1)),  # no resolution stated: 96
            (self.save(big, "png-named.jpg", format="PNG", dpi=(72, 72)), (640, 480, 72, 1)),
            (text, (0, 0, 0, 0)),
            (self.path("missing.png"), (0, 0, 0, 0)),
        ]
        for path, expected in cases:
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(self.info(path), expected)

    def test_non_ascii_paths(self):
        # Latin-1 accents, a BMP symbol and a character outside the BMP
        # (a surrogate pair in UTF-16).
        source = self.save(blocks((12, 8)), "fotó ☃.png")
        target = self.path("kopie \U0001d518 naïve.bmp")
        self.assertEqual(self.call("CopyImageEx", source, target), 1)
        self.assertEqual(self.call("RotateImage", target, 1), 1)
        self.assertEqual(self.info(target)[:2], (8, 12))
        self.assertEqual(self.info(source), (12, 8, 96, 1))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["fotó ☃.png", "kopie \U0001d518 naïve.bmp"]))
        with Image.open(target) as im:
            self.assertEqual(im.size, (8, 12))


if __name__ == "__main__":
    unittest.main()
