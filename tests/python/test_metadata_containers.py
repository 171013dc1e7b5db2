"""What PNG, TIFF and WebP files keep through the functions that rewrite a
loaded image (RotateImage, WriteImage, CopyImageEx) and what the functions
that make new pictures (CreateThumbnail, ResizeImage) leave out; the
colours of an image kept as the file stores them by those rewrites. Pillow
writes the sources, exiftool and Pillow read what comes back; the
wide-gamut profile is made with lcms2 at test time."""
import ctypes
import ctypes.util
import io
import json
import subprocess
import unittest

from PIL import Image, ImageCms, TiffImagePlugin

from ctypes_host import HostTest

MAKE, MODEL, SOFTWARE, DATE_TAKEN = "Lumen Works", "LX-7", "Darkroom 3", "2024:05:06 07:08:09"
XMP = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       b'<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:creator><rdf:Seq><rdf:li>Ann Example'
       b'</rdf:li></rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>')


class _XyY(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double), ("Y", ctypes.c_double)]


def wide_gamut_profile():
    """An RGB profile with Display P3's primaries, D65 white and a 2.2
    gamma, saved by lcms2."""
    lcms = ctypes.CDLL(ctypes.util.find_library("lcms2"))
    lcms.cmsBuildGamma.restype = ctypes.c_void_p
    lcms.cmsBuildGamma.argtypes = [ctypes.c_void_p, ctypes.c_double]
    lcms.cmsCreateRGBProfile.restype = ctypes.c_void_p
    lcms.cmsCreateRGBProfile.argtypes = [ctypes.POINTER(_XyY), ctypes.POINTER(_XyY * 3), ctypes.c_void_p * 3]
    lcms.cmsSaveProfileToMem.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
    lcms.cmsCloseProfile.argtypes = [ctypes.c_void_p]
    lcms.cmsFreeToneCurve.argtypes = [ctypes.c_void_p]
    gamma = lcms.cmsBuildGamma(None, 2.2)
    primaries = (_XyY * 3)(_XyY(0.680, 0.320, 1.0), _XyY(0.265, 0.690, 1.0), _XyY(0.150, 0.060, 1.0))
    profile = lcms.cmsCreateRGBProfile(ctypes.byref(_XyY(0.3127, 0.3290, 1.0)), ctypes.byref(primaries),
                                       (ctypes.c_void_p * 3)(gamma, gamma, gamma))
    size = ctypes.c_uint32(0)
    lcms.cmsSaveProfileToMem(profile, None, ctypes.byref(size))
    data = ctypes.create_string_buffer(size.value)
    lcms.cmsSaveProfileToMem(profile, data, ctypes.byref(size))
    lcms.cmsCloseProfile(profile)
    lcms.cmsFreeToneCurve(gamma)
    return data.raw[:size.value]


def camera_exif():
    """An EXIF block with maker, model, software, the date taken and a GPS
    position, the orientation stated upright."""
    ifd = TiffImagePlugin.ImageFileDirectory_v2()
    ifd[0x010F], ifd[0x0110], ifd[0x0131], ifd[0x0112] = MAKE, MODEL, SOFTWARE, 1
    ifd[0x8769] = {0x9003: DATE_TAKEN}
    ifd[0x8825] = {1: "N", 3: "E"}
    return b"II*\x00\x08\x00\x00\x00" + ifd.tobytes(8)


def picture(size=(48, 32)):
    """Saturated colours beside a gradient: values a conversion between
    colour spaces moves."""
    im = Image.new("RGB", size)
    im.putdata([(250 if x < size[0] // 3 else x * 5, 20 + y * 7, 240 - x * 4) for y in range(size[1])
                for x in range(size[0])])
    return im


def exiftool(path):
    out = subprocess.run(["exiftool", "-j", "-G1", "-a", "-n", path], capture_output=True, check=True).stdout
    return json.loads(out)[0]


def profile_of(path):
    with Image.open(path) as im:
        return im.info.get("icc_profile")


class Containers(HostTest):
    prefix = "lumetta-containers-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.icc = wide_gamut_profile()
        cls.exif = camera_exif()

    def source(self, name):
        """A source file of the format its name says, holding the EXIF block,
        the profile and XMP (and text where the format has it)."""
        path = self.path(name)
        im = picture()
        if name.endswith(".png"):
            from PIL import PngImagePlugin
            info = PngImagePlugin.PngInfo()
            info.add_text("Title", "Harbour at dawn")
            info.add_itxt("XML:com.adobe.xmp", XMP.decode())
            im.save(path, pnginfo=info, exif=self.exif, icc_profile=self.icc)
        elif name.endswith(".tif"):
            ifd = TiffImagePlugin.ImageFileDirectory_v2()
            ifd[0x010F], ifd[0x0110], ifd[0x0131] = MAKE, MODEL, SOFTWARE
            ifd[0x8769] = {0x9003: DATE_TAKEN}
            ifd[0x8825] = {1: "N", 3: "E"}
            ifd[700] = XMP
            ifd.tagtype[700] = 1
            im.save(path, tiffinfo=ifd, icc_profile=self.icc)
        elif name.endswith(".jpg"):
            im.save(path, exif=self.exif, icc_profile=self.icc, quality=90)
        else:
            im.save(path, exif=self.exif, icc_profile=self.icc, xmp=XMP, lossless=True)
        return path

    def assert_kept(self, path, what, text=False, profile=True):
        """The source's blocks, read by exiftool; the profile as Pillow
        reads it (not looked at for profile None: files Pillow can't open)."""
        tags = exiftool(path)
        self.assertEqual(tags.get("IFD0:Make"), MAKE, what)
        self.assertEqual(tags.get("IFD0:Model"), MODEL, what)
        self.assertEqual(tags.get("ExifIFD:DateTimeOriginal"), DATE_TAKEN, what)
        self.assertEqual(tags.get("GPS:GPSLatitudeRef"), "N", what)
        self.assertEqual(tags.get("XMP-dc:Creator"), "Ann Example", what)
        self.assertEqual(tags.get("IFD0:Orientation", 1), 1, what)
        if profile is not None:
            self.assertEqual(profile_of(path), self.icc if profile else None, what)
        if text:
            self.assertEqual(tags.get("PNG:Title"), "Harbour at dawn", what)

    def rewrite(self, src, function, target, turn=1):
        """Src turned in place by `turn` (RotateImage), with a black mark
        drawn on it in place (WriteImage), or copied to target
        (CopyImageEx); the file written."""
        if function == "RotateImage":
            self.assertEqual(self.call("RotateImage", src, turn), 1)
            return src
        if function == "WriteImage":
            mark = self.path("mark.png")
            Image.new("RGB", (4, 4), (0, 0, 0)).save(mark)
            self.assertEqual(self.call("WriteImage", src, mark, 2, 2, 100), 1)
            return src
        out = self.path(target)
        self.assertEqual(self.call("CopyImageEx", src, out), 1)
        return out

    def test_rewrites_keep_what_the_file_held(self):
        # source, function, target: what a save of a loaded image keeps
        # where the target format has a place for it. A TIFF base is drawn
        # on a new canvas by WriteImage: its blocks are copied there, its
        # pixels drawn in sRGB, so the canvas is written without the profile.
        cases = [
            ("a.png", "RotateImage", None),
            ("a.png", "WriteImage", None),
            ("a.png", "CopyImageEx", "b.tif"),
            ("a.tif", "RotateImage", None),
            ("a.tif", "WriteImage", None),
            ("a.tif", "CopyImageEx", "b.png"),
            ("a.webp", "RotateImage", None),
            ("a.webp", "CopyImageEx", "b.png"),
            ("a.webp", "CopyImageEx", "b.tif"),
            ("a.png", "CopyImageEx", "b.webp"),
        ]
        for name, function, target in cases:
            with self.subTest(source=name, function=function, target=target):
                src = self.source(name)
                out = self.rewrite(src, function, target)
                self.assert_kept(out, f"{name} {function} {target}",
                                 text=name.endswith(".png") and out.endswith(".png"),
                                 profile=(name, function) != ("a.tif", "WriteImage"))

    def test_every_page_of_a_document_turned_keeps_the_fields(self):
        path = self.path("pages.tif")
        ifd = TiffImagePlugin.ImageFileDirectory_v2()
        ifd[0x010F] = MAKE
        ifd[0x8769] = {0x9003: DATE_TAKEN}
        first, second = picture((32, 16)), picture((16, 24))
        first.save(path, save_all=True, append_images=[second], tiffinfo=ifd)
        self.assertEqual(self.call("RotateImage", path, 1), 1)
        out = subprocess.run(["exiftool", "-j", "-G1", "-a", "-Make", "-DateTimeOriginal", path],
                             capture_output=True, check=True).stdout
        tags = json.loads(out)[0]
        self.assertEqual([tags.get("IFD0:Make"), tags.get("IFD1:Make")], [MAKE, MAKE])
        self.assertEqual(tags.get("ExifIFD:DateTimeOriginal"), DATE_TAKEN)
        with Image.open(path) as im:
            self.assertEqual(im.n_frames, 2)

    def test_new_pictures_hold_no_metadata_and_are_srgb(self):
        for name in ("a.png", "a.tif", "a.webp"):
            for function in ("CreateThumbnail", "ResizeImage"):
                with self.subTest(source=name, function=function):
                    src = self.source(name)
                    out = self.path("new.png")
                    args = (src, out, 24, 16) if function == "CreateThumbnail" else (src, out, 24, 16, 90)
                    self.assertEqual(self.call(function, *args), 1)
                    tags = exiftool(out)
                    for key in ("IFD0:Make", "ExifIFD:DateTimeOriginal", "GPS:GPSLatitudeRef", "XMP-dc:Creator"):
                        self.assertNotIn(key, tags)
                    self.assertIsNone(profile_of(out))

    def test_a_wide_gamut_picture_turned_four_times_comes_back_the_same(self):
        # A JPEG's turns are made on its coded blocks (its sides are whole
        # blocks) and a lossless WebP is written lossless again, so their
        # pixels come back exactly too.
        for name in ("a.png", "a.tif", "a.jpg", "a.webp"):
            with self.subTest(source=name):
                src = self.source(name)
                with Image.open(src) as im:
                    before = im.convert("RGB").tobytes()
                # One turn moves the stored values, unconverted.
                self.assertEqual(self.call("RotateImage", src, 1), 1)
                if not name.endswith(".jpg"):
                    with Image.open(src) as im:
                        turned = im.convert("RGB").transpose(Image.Transpose.ROTATE_90).tobytes()
                    self.assertEqual(turned, before)
                for _ in range(3):
                    self.assertEqual(self.call("RotateImage", src, 1), 1)
                with Image.open(src) as im:
                    self.assertEqual(im.convert("RGB").tobytes(), before)
                self.assertEqual(profile_of(src), self.icc)

    def test_targets_without_a_profile_get_the_colours_converted(self):
        # A BMP carries no profile here: its pixels are the source's taken
        # to sRGB, as a thumbnail's are.
        src = self.source("a.png")
        bmp, thumb = self.path("b.bmp"), self.path("t.png")
        self.assertEqual(self.call("CopyImageEx", src, bmp), 1)
        self.assertEqual(self.call("ResizeImage", src, thumb, 48, 32, 100), 1)
        with Image.open(src) as im:
            stored = im.convert("RGB").tobytes()
        with Image.open(bmp) as b, Image.open(thumb) as t:
            self.assertNotEqual(b.convert("RGB").tobytes(), stored)
            srgb = ImageCms.profileToProfile(Image.open(src), ImageCms.ImageCmsProfile(io.BytesIO(self.icc)),
                                             ImageCms.createProfile("sRGB"))
            diff = max(abs(p - q) for p, q in zip(b.convert("RGB").tobytes(), srgb.convert("RGB").tobytes()))
            self.assertLessEqual(diff, 3)
            diff = max(abs(p - q) for p, q in zip(t.convert("RGB").tobytes(), srgb.convert("RGB").tobytes()))
            self.assertLessEqual(diff, 3)


if __name__ == "__main__":
    unittest.main()
