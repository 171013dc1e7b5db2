"""GetCaptchaImage through the shared library, as a host calls it, with
Pillow reading the written files back."""
import os
import subprocess
import unittest

from PIL import Image, ImageFont

from ctypes_host import HostTest

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
TEXT_GREY = (0x66, 0x66, 0x66)
CONFETTI = (0xD0, 0xD0, 0xD0)
WHITE = (0xFF, 0xFF, 0xFF)


class CaptchaTest(HostTest):
    prefix = "lumetta-captcha-"

    def captcha(self, text, font="DejaVu Sans", size=20, name="c.png"):
        target = self.path(name)
        return self.call("GetCaptchaImage", text, font, size, target), target

    def render(self, text, font="DejaVu Sans", size=20, name="c.png"):
        result, target = self.captcha(text, font, size, name)
        self.assertEqual(result, 1, text)
        with Image.open(target) as im:
            return im.convert("RGBA")

    @staticmethod
    def dark(im, below=160):
        return [(x, y) for y in range(im.height) for x in range(im.width) if im.getpixel((x, y))[0] < below]

    def test_canvas_is_the_measured_box(self):
        # 15 pt is 20 px at 96 dpi; the box is the advance plus 1/3 em by the
        # line spacing plus 1/8 em, the height then taken 1 % taller.
        em = 20
        font = ImageFont.truetype(DEJAVU, em)
        for text in ["minimum", "Lumetta 2026"]:
            ascent, descent = font.getmetrics()
            im = self.render(text, size=15)
            self.assertAlmostEqual(im.width, font.getlength(text) + em / 3, delta=1.5, msg=text)
            self.assertAlmostEqual(im.height, (ascent + descent + em / 8) * 1.01, delta=1.5, msg=text)

    def test_grey_text_on_confetti_over_white(self):
        im = self.render("Verify 42")
        colours = {im.getpixel((x, y)) for y in range(im.height) for x in range(im.width)}
        for colour in (TEXT_GREY, CONFETTI, WHITE):
            self.assertIn(colour + (255,), colours)
        for r, g, b, a in colours:
            self.assertEqual(a, 255)
            self.assertTrue(r == g == b and r >= 0x66, (r, g, b))
        # The confetti is a repeating 8 x 8 tile anchored at the origin: along
        # the top row and down the left column, both clear of the text,
        # pixels 8 apart agree.
        row = [im.getpixel((x, 0)) for x in range(im.width)]
        column = [im.getpixel((0, y)) for y in range(im.height)]
        for line in (row, column):
            self.assertEqual([a for a, b in zip(line, line[8:]) if a != b], [])

    def test_text_tilts_one_degree_clockwise(self):
        text = "x" * 60
        im = self.render(text)
        ink = self.dark(im)
        width = max(x for x, _ in ink) - min(x for x, _ in ink)

        def centre(xs):
            ys = [y for x, y in ink if x in xs]
            return sum(ys) / len(ys)

        drop = centre(range(im.width - 40, im.width)) - centre(range(0, 40))
        expected = (width - 40) * 0.017452
        self.assertGreater(drop, expected * 0.6)
        self.assertLess(drop, expected * 1.4)

    def test_unknown_family_falls_back_to_the_sans_serif_default(self):
        default = subprocess.run(["fc-match", "-f", "%{family[0]}", "sans-serif"], capture_output=True,
                                 text=True).stdout
        fallback = self.render("Fallback", font="No Such Family 9q", name="a.png")
        self.assertEqual(self.captcha("x", font=None, name="n.png")[0], 1)
        chosen = self.render("Fallback", font=default, name="b.png")
        self.assertEqual(fallback.tobytes(), chosen.tobytes())

    def test_empty_or_null_text_or_size_below_1_returns_0_and_leaves_the_target(self):
        target = self.path("keep.png")
        with open(target, "wb") as f:
            f.write(b"existing")
        for text, size in (("", 20), (None, 20), ("Hello", 0), ("Hello", -3)):
            self.assertEqual(self.call("GetCaptchaImage", text, "DejaVu Sans", size, target), 0)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"existing")

    def test_targets_by_extension(self):
        png = self.render("Formats", name="f.png")
        gif = self.render("Formats", name="f.gif")
        self.assertEqual(png.size, gif.size)
        diff = sum(abs(a - b) for a, b in zip(png.tobytes(), gif.tobytes())) / len(png.tobytes())
        self.assertLess(diff, 2)
        result, target = self.captcha("Formats", name="f.txt")
        self.assertEqual(result, 0)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(sorted(os.listdir(self.dir)), ["f.gif", "f.png"])

    def test_text_too_long_for_any_image_writes_nothing(self):
        target = self.path("long.png")
        with open(target, "wb") as f:
            f.write(b"existing")
        for text in ("W" * 1000000, "\u4f60" * 1000000):
            self.assertEqual(self.call("GetCaptchaImage", text, "DejaVu Sans", 20, target), 0)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"existing")
        self.assertEqual(os.listdir(self.dir), ["long.png"])

    def test_scripts_beyond_latin_are_shaped(self):
        notdef = "\U0010FFFF"
        samples = {
            "arabic": ("\u0645\u0631\u062d\u0628\u0627", True),
            "devanagari": ("\u0928\u092e\u0938\u094d\u0924\u0947", True),
            "han": ("\u4f60\u597d\u4e16\u754c", False),
        }
        for name, (text, joins) in samples.items():
            with self.subTest(script=name):
                # Through the metric-compatible family and fallback faces.
                im = self.render(text, font="Arial", name=name + ".png")
                self.assertGreater(len(self.dark(im)), 20)
                missing = self.render(notdef * len(text), font="Arial", name=name + "-missing.png")
                self.assertNotEqual(im.tobytes(), missing.tobytes())
                if joins:
                    # Letters kept apart by zero-width non-joiners take other
                    # shapes than the joined word.
                    apart = self.render("\u200c".join(text), font="Arial", name=name + "-apart.png")
                    self.assertNotEqual(im.tobytes(), apart.tobytes())


if __name__ == "__main__":
    unittest.main()
