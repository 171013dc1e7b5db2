"""What a camera JPEG holds beside its pixels, through the functions that
rewrite it and those that make new pictures from it, read back with
exiftool: a save of the loaded image keeps EXIF (maker, model, date, GPS),
XMP, IPTC and comments, upright (orientation 1), with the written size and
no embedded preview; thumbnails, resizes and extracted regions carry none
of it."""
import json
import os
import shutil
import subprocess
import unittest

from PIL import Image

from ctypes_host import HostTest

KEPT = {
    "IFD0:Make": "Maker Corp",
    "IFD0:Model": "Model 7",
    "ExifIFD:DateTimeOriginal": "2026:05:06 07:08:09",
    "GPS:GPSLatitudeRef": "N",
    "XMP-xmp:CreatorTool": "Test camera",
    "IPTC:Caption-Abstract": "A caption",
    "File:Comment": "A comment",
}
# What identifies the photograph or its place: none of it may reach a new picture.
PRIVATE = ("IFD0:Make", "GPS:GPSLatitude", "XMP-xmp:CreatorTool", "IPTC:Caption-Abstract", "File:Comment")


def exiftool(path):
    out = subprocess.run(["exiftool", "-j", "-n", "-a", "-G1", path], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)[0]


class Metadata(HostTest):
    prefix = "lumetta-metadata-"

    def camera(self, name, size):
        """A JPEG of `size` stored turned (orientation 6), with a preview."""
        w, h = size
        path = self.path(name)
        Image.new("RGB", size, (90, 140, 200)).save(path, quality=90)
        preview = self.path("preview.jpg")
        Image.new("RGB", (16, 12), (10, 10, 10)).save(preview)
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Maker Corp", "-Model=Model 7",
                        "-DateTimeOriginal=2026:05:06 07:08:09", "-GPSLatitude=48.8566", "-GPSLatitudeRef=N",
                        "-GPSLongitude=2.3522", "-GPSLongitudeRef=E", "-Orientation#=6", f"-ExifImageWidth={w}",
                        f"-ExifImageHeight={h}", "-XMP-tiff:Orientation#=6", "-XMP-xmp:CreatorTool=Test camera",
                        "-IPTC:Caption-Abstract=A caption", "-Comment=A comment", f"-ThumbnailImage<={preview}",
                        path], check=True)
        tags = exiftool(path)
        self.assertEqual(tags["IFD0:Orientation"], 6)
        self.assertIn("IFD1:ThumbnailLength", tags)
        return path

    def assert_kept(self, path, width, height, what):
        tags = exiftool(path)
        for key, value in KEPT.items():
            self.assertEqual(tags.get(key), value, (what, key))
        self.assertAlmostEqual(tags["GPS:GPSLatitude"], 48.8566, 4, what)
        self.assertEqual(tags.get("IFD0:Orientation", 1), 1, what)
        self.assertEqual(tags.get("XMP-tiff:Orientation", 1), 1, what)
        self.assertEqual((tags["File:ImageWidth"], tags["File:ImageHeight"]), (width, height), what)
        self.assertEqual((tags["ExifIFD:ExifImageWidth"], tags["ExifIFD:ExifImageHeight"]), (width, height), what)
        self.assertFalse([k for k in tags if k.startswith("IFD1:")], what)

    def test_saves_of_the_loaded_image_keep_what_the_file_held(self):
        # Stored 64 x 48 with orientation 6: it shows 48 x 64. 64 x 48 turns
        # without loss; 61 x 45 is decoded and encoded again.
        overlay = self.path("mark.png")
        Image.new("RGBA", (8, 8), (255, 0, 0, 255)).save(overlay)
        for stored in ((64, 48), (61, 45)):
            w, h = stored
            cases = [
                ("RotateImage", lambda p: self.call("RotateImage", p, 1), None, (w, h)),
                ("RotateImage 2", lambda p: self.call("RotateImage", p, 2), None, (h, w)),
                ("WriteImage", lambda p: self.call("WriteImage", p, overlay, 2, 2, 0), None, (h, w)),
                ("CopyImageEx", lambda p: self.call("CopyImageEx", p, self.path("copy.jpg")), "copy.jpg", (h, w)),
            ]
            for what, call, target, size in cases:
                with self.subTest(stored=stored, call=what):
                    source = self.camera("camera.jpg", stored)
                    self.assertEqual(call(source), 1)
                    self.assert_kept(self.path(target) if target else source, *size, what)

    def test_a_copy_to_another_format_carries_what_that_format_holds(self):
        source = self.camera("camera.jpg", (61, 45))
        for target, expected in [
            ("out.png", {"IFD0:Make": "Maker Corp", "GPS:GPSLatitudeRef": "N", "XMP-xmp:CreatorTool": "Test camera"}),
            ("out.tif", {"IFD0:Make": "Maker Corp", "GPS:GPSLatitudeRef": "N", "XMP-xmp:CreatorTool": "Test camera",
                         "IPTC:Caption-Abstract": "A caption"}),
            ("out.gif", {"File:Comment": "A comment"}),
        ]:
            with self.subTest(target=target):
                self.assertEqual(self.call("CopyImageEx", source, self.path(target)), 1)
                tags = exiftool(self.path(target))
                for key, value in expected.items():
                    self.assertEqual(tags.get(key), value, (target, key, tags))
                self.assertEqual(tags.get("IFD0:Orientation", 1), 1, target)
                self.assertFalse([k for k in tags if k.startswith("IFD1:")], target)

    def test_new_pictures_carry_nothing_of_the_photograph(self):
        source = self.camera("camera.jpg", (64, 48))
        for what, call, target in [
            ("CreateThumbnail", lambda t: self.call("CreateThumbnail", source, t, 20, 20), "thumb.jpg"),
            # An image that already fits the box is written at its size, as a new picture too.
            ("CreateThumbnail, fitting", lambda t: self.call("CreateThumbnail", source, t, 200, 200), "fits.jpg"),
            ("ResizeImage", lambda t: self.call("ResizeImage", source, t, 30, 30, 10), "resized.jpg"),
            ("ReadImage", lambda t: self.call("ReadImage", source, t, 1, 1, 20, 20), "region.jpg"),
            ("ReadImage as PNG", lambda t: self.call("ReadImage", source, t, 1, 1, 20, 20), "region.png"),
        ]:
            with self.subTest(call=what):
                self.assertEqual(call(self.path(target)), 1)
                tags = exiftool(self.path(target))
                self.assertFalse([k for k in PRIVATE if k in tags], (what, tags))
                self.assertFalse([k for k in tags if k.startswith(("IFD0:", "ExifIFD:", "GPS:", "XMP", "IPTC"))],
                                 (what, tags))

    def test_a_translucent_base_drawn_on_a_canvas_keeps_what_its_file_held(self):
        # WriteImage draws a translucent base onto a new canvas: the base's
        # EXIF and text go with it.
        from PIL import PngImagePlugin
        exif = Image.Exif()
        exif[0x010F] = "Maker Corp"
        info = PngImagePlugin.PngInfo()
        info.add_text("Comment", "A comment")
        base = self.path("base.png")
        Image.new("RGBA", (30, 20), (10, 200, 10, 128)).save(base, exif=exif, pnginfo=info)
        overlay = self.path("mark.png")
        Image.new("RGBA", (8, 8), (255, 0, 0, 255)).save(overlay)
        self.assertEqual(self.call("WriteImage", base, overlay, 2, 2, 0), 1)
        tags = exiftool(base)
        self.assertEqual(tags.get("IFD0:Make"), "Maker Corp", tags)
        self.assertEqual(tags.get("PNG:Comment"), "A comment", tags)
    def test_gif_comments_stay_with_a_turned_picture_and_animation(self):
        for frames in (1, 3):
            with self.subTest(frames=frames):
                path = self.path("comment.gif")
                ims = [Image.new("P", (12, 9), k) for k in range(frames)]
                ims[0].save(path, save_all=True, append_images=ims[1:], comment=b"A comment", duration=50, loop=0)
                self.assertEqual(exiftool(path).get("File:Comment"), "A comment")
                self.assertEqual(self.call("RotateImage", path, 1), 1)
                tags = exiftool(path)
                self.assertEqual(tags.get("File:Comment"), "A comment", tags)
                self.assertEqual(tags.get("GIF:FrameCount", 1), frames, tags)

if __name__ == "__main__":
    unittest.main()
