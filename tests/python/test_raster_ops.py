"""CreateThumbnail, ResizeImage, WriteImage and ReadImage through the shared
library, as a host calls them, with Pillow as the independent decoder and
as the reference resampler."""
import hashlib
import math
import os
import threading
import unittest

from PIL import Image, ImageChops, ImageStat

from ctypes_host import HostTest

DATA = os.environ.get("LUMETTA_TEST_DATA", os.path.join(os.path.dirname(__file__), "..", "data"))
PHOTO = os.path.join(DATA, "raster", "photo.jpg")
WHITE = (255, 255, 255)


def mean_difference(a, b):
    diff = ImageChops.difference(a.convert("RGB"), b.convert("RGB"))
    return sum(ImageStat.Stat(diff).mean) / 3


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class RasterOps(HostTest):
    prefix = "lumetta-raster-"

    def image(self, name, size, colour=(40, 90, 200, 255), mode="RGBA", pattern=None):
        """Writes a picture; `pattern(x, y)` gives each pixel when set."""
        im = Image.new(mode, size, colour)
        if pattern:
            im.putdata([pattern(x, y) for y in range(size[1]) for x in range(size[0])])
        path = self.path(name)
        im.save(path)
        return path

    def read(self, path, mode="RGB"):
        with Image.open(path) as im:
            return im.convert(mode)

    # ---- CreateThumbnail and ResizeImage

    def test_box_fit_of_written_thumbnails(self):
        cases = [
            ((800, 600), (120, 120), (120, 90)),
            ((600, 800), (120, 120), (90, 120)),
            ((800, 800), (120, 120), (120, 120)),
            ((800, 600), (100, 50), (100, 75)),  # the height may exceed the box
            ((333, 222), (100, 100), (100, 66)),
            ((2000, 15), (120, 120), (120, 1)),  # a banner keeps one row
            ((100, 60), (100, 100), (100, 60)),  # not strictly smaller: thumbnail branch
        ]
        for size, box, expected in cases:
            source = self.image("s.png", size)
            target = self.path("t.png")
            self.assertEqual(self.call("CreateThumbnail", source, target, *box), 1, size)
            with Image.open(target) as im:
                self.assertEqual(im.size, expected, (size, box))

    def test_small_image_is_reencoded_at_its_size(self):
        pattern = lambda x, y: (x * 3, y * 4, 99)
        source = self.image("small.png", (80, 60), colour=(0, 0, 0), mode="RGB", pattern=pattern)
        for target in ("t.png", "t.bmp"):
            self.assertEqual(self.call("CreateThumbnail", source, self.path(target), 100, 100), 1)
            with Image.open(self.path(target)) as got:
                self.assertEqual(got.size, (80, 60))
                self.assertEqual(got.mode, "RGB")  # the source itself, 24-bit
                self.assertEqual(got.convert("RGB").tobytes(), self.read(source).tobytes())
        # As wide as the box: the thumbnail branch, at the same size, which
        # resamples 1:1 without changing a pixel.
        wide = self.image("wide.png", (100, 60), colour=(0, 0, 0), mode="RGB", pattern=pattern)
        self.assertEqual(self.call("CreateThumbnail", wide, self.path("w.png"), 100, 100), 1)
        got = self.read(self.path("w.png"))
        self.assertEqual(got.size, (100, 60))
        self.assertEqual(got.tobytes(), self.read(wide).tobytes())

    def test_photo_resampling_matches_reference_filters(self):
        reference = self.read(PHOTO)
        # (function, box, written size, reference filter, largest mean
        # difference). Plain bilinear filtering misses the first by 1.7.
        # Both reductions are decoded shrunk on load, at 1/2 by the JPEG's
        # scaled transform, then resampled by the rest.
        cases = (
            ("CreateThumbnail", (120, 120), (120, 80), Image.LANCZOS, 1.0),
            ("ResizeImage", (200, 200, -1), (200, 133), Image.LANCZOS, 1.0),
            ("ResizeImage", (1000, 1000, -1), (1000, 666), Image.BICUBIC, 0.3),  # enlarged
        )
        for fn, args, size, method, limit in cases:
            target = self.path(fn + ".png")
            self.assertEqual(self.call(fn, PHOTO, target, *args), 1)
            got = self.read(target)
            self.assertEqual(got.size, size)
            self.assertLess(mean_difference(got, reference.resize(size, method)), limit, (fn, size))

    def test_box_shrunk_thumbnails_stay_close_to_a_lanczos_reduction(self):
        # Rows of PNG, BMP and TIFF files are averaged in boxes as they are
        # decoded, then resampled: the boxes stop at twice the thumbnail's
        # size, so that the filter still does a reduction of 2 or more. Boxes
        # that went on to near the thumbnail's size leave a mean difference
        # of 2.6 from a Lanczos reduction on the waves below (60 x 60); a
        # 1-pixel checkerboard must come out flat grey.
        n = 600
        table = lambda period, length, f: [f(2 * math.pi * i / period) for i in range(length)]
        across, down = table(40, n, math.sin), table(55, n, math.cos)
        slant, fine = table(13, 13, math.sin), table(6.5, n, math.sin)
        value = lambda x, y: 128 + 50 * across[x] * down[y] + 40 * slant[(x + 2 * y) % 13] + 30 * fine[x]
        clamp = lambda v: max(0, min(255, int(round(v))))
        waves = Image.frombytes("RGB", (n, n), bytes(
            c for y in range(n) for x in range(n)
            for c in (clamp(value(x, y)), x * 255 // n, clamp(value(x, n - 1 - y)))))
        checker = Image.frombytes("L", (n, n), bytes(255 * ((x + y) & 1) for y in range(n) for x in range(n)))
        for ext in ("png", "bmp", "tif"):
            for name, picture in (("waves", waves), ("checker", checker)):
                source = self.path("%s.%s" % (name, ext))
                picture.save(source)
                for side in (60, 150):
                    target = self.path("t.png")
                    self.assertEqual(self.call("CreateThumbnail", source, target, side, side), 1)
                    got = self.read(target)
                    self.assertEqual(got.size, (side, side))
                    if name == "checker":
                        low, high = zip(*got.getextrema())
                        self.assertGreaterEqual(min(low), 126, (ext, side))
                        self.assertLessEqual(max(high), 129, (ext, side))
                    else:
                        reference = waves.resize((side, side), Image.LANCZOS)
                        self.assertLess(mean_difference(got, reference), 1.0, (ext, side))
                        worst = max(high for _, high in ImageChops.difference(got, reference).getextrema())
                        self.assertLessEqual(worst, 6, (ext, side))

    def test_calls_from_many_threads_at_once(self):
        # ctypes lets go of the interpreter lock during each call, so the
        # calls really overlap; every result must equal the one-thread result.
        self.assertEqual(self.call("ResizeImage", PHOTO, self.path("one.png"), 150, 150, -1), 1)
        expected = self.read(self.path("one.png")).tobytes()
        results = {}

        def work(n):
            target = self.path("t%d.png" % n)
            for _ in range(3):
                results[n] = self.call("ResizeImage", PHOTO, target, 150, 150, -1)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for n in range(8):
            self.assertEqual(results[n], 1)
            self.assertEqual(self.read(self.path("t%d.png" % n)).tobytes(), expected, n)

    def test_resize_scales_up_and_flattens_onto_white(self):
        # Transparent left half, opaque red right half.
        source = self.image("a.png", (50, 40), pattern=lambda x, y: (0, 255, 0, 0) if x < 25 else (255, 0, 0, 255))
        target = self.path("r.png")
        self.assertEqual(self.call("ResizeImage", source, target, 100, 100, -1), 1)
        with Image.open(target) as im:
            self.assertEqual(im.size, (100, 80))
            self.assertNotIn("A", im.getbands())
            got = im.convert("RGB")
        self.assertEqual(got.getpixel((5, 40)), WHITE)
        self.assertEqual(got.getpixel((95, 40)), (255, 0, 0))
        # Across the edge red fades into white (pink: green = blue); colour
        # hidden in the transparent pixels would tip it towards green.
        for x in range(100):
            r, g, b = got.getpixel((x, 40))
            self.assertLessEqual(abs(g - b), 1, (x, r, g, b))

    def test_resize_quality_from_compression(self):
        source = self.image("q.png", (64, 48), pattern=lambda x, y: ((x * 37) % 256, (y * 53) % 256, 128, 255))
        reference = Image.open(source).convert("RGB")
        for compression, quality in ((25, 75), (0, 100), (-1, 75), (60, 40)):
            target = self.path("q%d.jpg" % compression)
            self.assertEqual(self.call("ResizeImage", source, target, 64, 64, compression), 1)
            expected = self.path("expected.jpg")
            reference.save(expected, quality=quality)
            with Image.open(target) as got, Image.open(expected) as want:
                self.assertEqual(got.quantization[0], want.quantization[0], compression)
        # Outside 0..100 the JPEG encoder refuses: 0 and no file, even over
        # an existing one. Other encoders ignore the quality.
        target = self.path("bad.jpg")
        with open(target, "wb") as f:
            f.write(b"old")
        self.assertEqual(self.call("ResizeImage", source, target, 64, 64, 130), 0)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(self.call("ResizeImage", source, self.path("ok.png"), 64, 64, 130), 1)

    def test_undecodable_source_leaves_the_target(self):
        junk = self.path("junk.png")
        with open(junk, "wb") as f:
            f.write(b"this is text, not an image")
        target = self.path("keep.png")
        with open(target, "wb") as f:
            f.write(b"existing")
        self.assertEqual(self.call("CreateThumbnail", junk, target, 50, 50), 0)
        self.assertEqual(self.call("ResizeImage", junk, target, 50, 50, 10), 0)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"existing")

    # ---- WriteImage

    def overlay_pattern(self, x, y):
        return (200, x * 5, y * 10, 255)

    def test_overlay_clipped_at_the_lower_right_corner(self):
        base = self.image("base.png", (400, 300), colour=(10, 20, 30, 255))
        overlay = self.image("over.png", (50, 20), pattern=self.overlay_pattern)
        self.assertEqual(self.call("WriteImage", base, overlay, 370, 290, 0), 1)
        got = self.read(base)
        self.assertEqual(got.size, (400, 300))
        for x, y in ((370, 290), (399, 299), (385, 295)):
            self.assertEqual(got.getpixel((x, y)), self.overlay_pattern(x - 370, y - 290)[:3])
        self.assertEqual(got.getpixel((369, 299)), (10, 20, 30))
        self.assertEqual(got.getpixel((399, 289)), (10, 20, 30))
        # A JPEG base keeps its size.
        jpeg = self.path("base.jpg")
        Image.new("RGB", (400, 300), (10, 20, 30)).save(jpeg)
        self.assertEqual(self.call("WriteImage", jpeg, overlay, 370, 290, 0), 1)
        self.assertEqual(self.read(jpeg).size, (400, 300))

    def test_transparent_overlay_with_and_without_fill_behind(self):
        half = lambda x, y: (0, 255, 0, 0) if x < 20 else (255, 0, 0, 255)
        overlay = self.image("over.png", (48, 48), pattern=half)
        blue = (10, 20, 200)
        # A JPEG base is drawn on in place, a PNG one on a canvas: the same
        # picture (JPEG within its loss on flat areas).
        for name, slack in (("base.png", 0), ("base.jpg", 6)):
            for fill, seen in ((0, blue), (1, WHITE), (-3, blue)):
                base = self.path(name)
                Image.new("RGB", (96, 96), blue).save(base, quality=95)
                self.assertEqual(self.call("WriteImage", base, overlay, 16, 16, fill), 1)
                got = self.read(base)
                for point, expected in (((26, 40), seen), ((52, 40), (255, 0, 0)), ((8, 8), blue)):
                    for have, want in zip(got.getpixel(point), expected):
                        self.assertLessEqual(abs(have - want), slack, (name, fill, point))

    def test_translucent_base_comes_back_flattened_onto_white(self):
        # The base is drawn on an opaque white canvas: its clear and half
        # clear pixels come back white and half white, whatever the format
        # could hold.
        base_pixel = lambda x, y: (200, 0, 0, 0) if x < 10 else (200, 0, 0, 128)
        overlay = self.image("over.png", (4, 4), colour=(0, 0, 255, 255))
        for name in ("base.png", "base.tif"):
            base = self.image(name, (20, 8), pattern=base_pixel)
            self.assertEqual(self.call("WriteImage", base, overlay, 0, 0, 0), 1, name)
            got = self.read(base, "RGBA")
            for point, expected in (((2, 2), (0, 0, 255)), ((5, 6), WHITE), ((15, 6), (228, 127, 127))):
                have = got.getpixel(point)
                self.assertEqual(have[3], 255, (name, point))
                for h, w in zip(have[:3], expected):
                    self.assertLessEqual(abs(h - w), 1, (name, point, have))

    def unreadable_sources(self):
        """Paths that give no picture: missing, not an image, a FIFO and a
        device."""
        junk = self.path("junk.gif")
        with open(junk, "wb") as f:
            f.write(b"GIF89a nonsense")
        fifo = self.path("fifo.png")
        os.mkfifo(fifo)
        return [self.path("nothing-here.png"), junk, fifo, "/dev/zero"]

    def test_unreadable_overlay_keeps_the_base(self):
        base = self.image("base.png", (30, 20), pattern=lambda x, y: (255, 0, 0, 0) if x < 10 else (0, 0, 255, 255))
        jpeg = self.path("base.jpg")
        Image.new("RGB", (30, 20), (10, 20, 30)).save(jpeg)
        before = {p: digest(p) for p in (base, jpeg)}
        for overlay in self.unreadable_sources():
            for path in (base, jpeg):
                for fill in (0, 1):
                    self.assertEqual(self.call("WriteImage", path, overlay, 0, 0, fill), 0, (overlay, path))
                    self.assertEqual(digest(path), before[path], (overlay, path))
        self.assertFalse([n for n in os.listdir(self.dir) if n.endswith(".tmp")])

    def test_unreadable_base_is_left_untouched(self):
        base = self.path("base.png")
        with open(base, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n but then nothing an image needs")
        before = digest(base)
        overlay = self.image("over.png", (10, 10))
        self.assertEqual(self.call("WriteImage", base, overlay, 0, 0, 0), 0)
        self.assertEqual(digest(base), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["base.png", "over.png"])

    # ---- ReadImage

    def test_regions_inside_partly_and_wholly_outside(self):
        pattern = lambda x, y: (x * 4, y * 6, 77, 255)
        source = self.image("src.png", (60, 40), pattern=pattern)
        cases = [
            (10, 5, 20, 10),  # inside
            (-10, -5, 30, 20),  # over the upper left corner
            (50, 30, 25, 25),  # over the lower right corner
            (100, 100, 20, 10),  # wholly outside: all white
        ]
        for left, top, w, h in cases:
            target = self.path("region.png")
            self.assertEqual(self.call("ReadImage", source, target, left, top, w, h), 1)
            got = self.read(target)
            self.assertEqual(got.size, (w, h))
            for y in range(h):
                for x in range(w):
                    sx, sy = left + x, top + y
                    inside = 0 <= sx < 60 and 0 <= sy < 40
                    expected = pattern(sx, sy)[:3] if inside else WHITE
                    self.assertEqual(got.getpixel((x, y)), expected, (left, top, x, y))

    def test_transparent_areas_come_out_white(self):
        source = self.image("t.png", (20, 10), pattern=lambda x, y: (0, 0, 0, 0) if x < 10 else (0, 128, 0, 255))
        target = self.path("flat.png")
        self.assertEqual(self.call("ReadImage", source, target, 0, 0, 20, 10), 1)
        with Image.open(target) as im:
            got = im.convert("RGBA")
        self.assertEqual(got.getpixel((2, 2)), (255, 255, 255, 255))
        self.assertEqual(got.getpixel((15, 2)), (0, 128, 0, 255))

    def test_unreadable_source_writes_no_region(self):
        existing = self.path("existing.png")
        with open(existing, "wb") as f:
            f.write(b"old")
        for source in self.unreadable_sources():
            target = self.path("region.png")
            self.assertEqual(self.call("ReadImage", source, target, 0, 0, 7, 3), 0, source)
            self.assertFalse(os.path.exists(target), source)
            # An existing target is left as it was.
            self.assertEqual(self.call("ReadImage", source, existing, 0, 0, 7, 3), 0, source)
            with open(existing, "rb") as f:
                self.assertEqual(f.read(), b"old")
        self.assertFalse([n for n in os.listdir(self.dir) if n.endswith(".tmp")])

    def test_empty_or_oversized_region_writes_nothing(self):
        source = self.image("s.png", (20, 20))
        target = self.path("region.png")
        for w, h in ((0, 10), (10, 0), (-5, 10), (16384, 16384)):
            with open(target, "wb") as f:
                f.write(b"old")
            self.assertEqual(self.call("ReadImage", source, target, 0, 0, w, h), 0, (w, h))
            self.assertFalse(os.path.exists(target))
        self.assertEqual(sorted(os.listdir(self.dir)), ["s.png"])


if __name__ == "__main__":
    unittest.main()
