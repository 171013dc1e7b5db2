"""What AVIF and JPEG XL files keep through the functions that rewrite a
loaded image (RotateImage, WriteImage, CopyImageEx) and what the functions
that make new pictures leave out: EXIF (upright, at the size written) and
XMP read back by exiftool, the colour profile and the pixel values read
back by the formats' own decoders (heif-convert, djxl) into PNG. The
sources are the wide-gamut PNG of the container tests and files the
library writes from it."""
import os
import subprocess
import unittest

from PIL import Image, TiffImagePlugin

import test_metadata_containers as containers
from ctypes_host import HostTest
from test_metadata_containers import MAKE, exiftool, profile_of


def sized_exif(orientation):
    """The camera's EXIF block with an orientation and the stored pixel
    sizes of containers.picture()."""
    ifd = TiffImagePlugin.ImageFileDirectory_v2()
    ifd[0x010F], ifd[0x0112] = MAKE, orientation
    ifd[0x8769] = {0xA002: 48, 0xA003: 32}
    return b"II*\x00\x08\x00\x00\x00" + ifd.tobytes(8)


def decoded(path):
    """The file as its format's own decoder gives it, written as PNG."""
    png = path + ".png"
    reader = ["heif-convert", path, png] if path.endswith(".avif") else ["djxl", path, png]
    subprocess.run(reader, capture_output=True, check=True)
    return png


def differences(a, b):
    """The largest and the mean difference of two pictures' RGB values."""
    x, y = a.convert("RGB").tobytes(), b.convert("RGB").tobytes()
    diffs = [abs(p - q) for p, q in zip(x, y)]
    return max(diffs), sum(diffs) / len(diffs)


class AvifJxlMetadata(HostTest):
    prefix = "lumetta-avif-jxl-"
    source = containers.Containers.source
    rewrite = containers.Containers.rewrite
    assert_kept = containers.Containers.assert_kept

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.icc = containers.wide_gamut_profile()
        cls.exif = containers.camera_exif()

    def written(self, name):
        """a.png, or a file of another format the library writes from it."""
        png = self.source("a.png")
        if name == "a.png":
            return png
        path = self.path(name)
        self.assertEqual(self.call("CopyImageEx", png, path), 1)
        return path

    def assert_pixels(self, path, expected, bound):
        """The file's decoded values against the source's stored ones (not
        taken to sRGB, which moves these colours by up to 106), with the
        profile they are in; bound 0: every value exact."""
        with Image.open(decoded(path)) as im, Image.open(expected) as want:
            self.assertEqual(im.info.get("icc_profile"), self.icc, path)
            worst, mean = differences(im, want)
            if bound == 0:
                self.assertEqual(worst, 0, path)
            else:
                self.assertLessEqual(mean, bound, path)

    def test_rewrites_keep_what_the_file_held(self):
        # source, function, target (None: the source itself), the file the
        # pixels are compared with and the bound of the mean difference (0:
        # every value exact). WriteImage draws these bases on a white
        # canvas, in sRGB: their blocks go on, the profile does not.
        cases = [
            ("a.png", "CopyImageEx", "b.jxl", "a.png", 0),  # lossless source: lossless JPEG XL
            ("a.png", "CopyImageEx", "b.avif", "a.png", 2),
            ("a.jxl", "RotateImage", None, "a.png", 0),
            ("a.avif", "RotateImage", None, "a.png", 4),
            ("a.jpg", "CopyImageEx", "b.avif", "a.jpg", 4),
            ("a.jxl", "WriteImage", None, None, None),
            ("a.avif", "WriteImage", None, None, None),
        ]
        for name, function, target, expected, bound in cases:
            with self.subTest(source=name, function=function, target=target):
                src = self.written(name)
                out = self.rewrite(src, function, target, turn=2)
                if function == "RotateImage":
                    # Turned twice by 180 degrees: the picture as it was.
                    self.assertEqual(self.call("RotateImage", src, 2), 1)
                self.assert_kept(out, f"{name} {function} {target}", profile=None)
                if expected:
                    self.assert_pixels(out, self.path(expected), bound)
                else:
                    with Image.open(decoded(out)) as im:
                        self.assertNotEqual(im.info.get("icc_profile"), self.icc)

    def test_a_jpeg_recompressed_into_jpeg_xl_keeps_its_blocks(self):
        # The JPEG's EXIF and XMP go into the JPEG XL file's boxes (libjxl
        # compresses them, so exiftool reads them off a copy of it) and
        # come back with its bytes.
        jpg = self.written("a.jpg")
        jxl, back, png = self.path("b.jxl"), self.path("back.jpg"), self.path("c.png")
        self.assertEqual(self.call("CopyImageEx", jpg, jxl), 1)
        subprocess.run(["djxl", jxl, back], capture_output=True, check=True)
        with open(jpg, "rb") as a, open(back, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(self.call("CopyImageEx", jxl, png), 1)
        self.assert_kept(png, "a.jpg to b.jxl to c.png")

    def test_a_turned_picture_is_written_upright_at_its_size(self):
        # 48 x 32 pictures, written 32 x 48 with the EXIF saying so: a JPEG
        # stored on its side (orientation 6) copied to AVIF, and a JPEG XL
        # file turned in place.
        jpg, png = self.path("side.jpg"), self.path("flat.png")
        containers.picture().save(jpg, exif=b"Exif\0\0" + sized_exif(6), quality=90)
        containers.picture().save(png, exif=sized_exif(1))
        up_avif, up_jxl = self.path("up.avif"), self.path("up.jxl")
        self.assertEqual(self.call("CopyImageEx", jpg, up_avif), 1)
        self.assertEqual(self.call("CopyImageEx", png, up_jxl), 1)
        self.assertEqual(self.call("RotateImage", up_jxl, 1), 1)
        for out in (up_avif, up_jxl):
            with self.subTest(target=out):
                tags = exiftool(out)
                self.assertEqual(tags.get("IFD0:Orientation", 1), 1)
                self.assertEqual((tags.get("ExifIFD:ExifImageWidth"), tags.get("ExifIFD:ExifImageHeight")), (32, 48))
                with Image.open(decoded(out)) as im:
                    self.assertEqual(im.size, (32, 48))

    def test_new_pictures_hold_no_metadata_and_are_srgb(self):
        for name in ("a.jxl", "a.avif"):
            for function in ("CreateThumbnail", "ResizeImage"):
                with self.subTest(source=name, function=function):
                    src = self.written(name)
                    out = self.path("new" + os.path.splitext(name)[1])
                    args = (src, out, 24, 16) if function == "CreateThumbnail" else (src, out, 24, 16, 10)
                    self.assertEqual(self.call(function, *args), 1)
                    tags = exiftool(out)
                    for key in ("IFD0:Make", "ExifIFD:DateTimeOriginal", "GPS:GPSLatitudeRef", "XMP-dc:Creator"):
                        self.assertNotIn(key, tags)
                    # djxl writes a profile of its own for sRGB.
                    self.assertNotEqual(profile_of(decoded(out)), self.icc)


if __name__ == "__main__":
    unittest.main()
