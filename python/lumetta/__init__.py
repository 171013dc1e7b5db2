"""Image-file functions over the Lumetta library.

Each function does one job on files and returns True when its output was
written, False otherwise (a missing or damaged file, a target extension
that names no format...). Nothing is raised for what a file contains; a
TypeError or OverflowError says that an argument has the wrong type or does
not fit in 32 bits, and a ValueError that it is one the library refuses
whatever the files hold (see each function). For why a call gave False,
lumetta.strict has the same functions raising LumettaError with the reason,
and diagnose() says what the library makes of a source.

Paths are str, bytes or os.PathLike. The output format follows the target's
extension: .jpg/.jpeg, .png, .gif, .tif/.tiff, .bmp, and on systems other
than Windows .webp, .avif, .jxl.

    Python                 library export
    image_info             GetImageInfo
    create_thumbnail       CreateThumbnail
    resize_image           ResizeImage
    copy_image             CopyImageEx
    rotate_image           RotateImage
    write_image            WriteImage
    read_image             ReadImage
    create_image           CreateImage
    captcha_image          GetCaptchaImage

The functions may be called from many threads at once (the GIL is released
during each call) and from the processes of a process pool (each process
loads the library on its first call; the functions pickle by name).
"""
import ctypes
import enum
import os
import sys
from typing import NamedTuple, Optional, Union

from ._native import call as _call
from ._native import int_arg as _int
from ._native import library_path
from ._native import path_arg as _path
from ._native import text_arg as _text

__version__ = "1.0.0"

# What a path parameter takes.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__all__ = [
    "ImageInfo",
    "RotateFlip",
    "PathArg",
    "LumettaError",
    "Reason",
    "Diagnosis",
    "diagnose",
    "image_info",
    "create_thumbnail",
    "resize_image",
    "copy_image",
    "rotate_image",
    "write_image",
    "read_image",
    "create_image",
    "captcha_image",
    "library_path",
]


class ImageInfo(NamedTuple):
    width: int
    height: int
    resolution: int  # horizontal resolution in dots per inch, truncated


class RotateFlip(enum.IntEnum):
    """The codes of rotate_image: a clockwise turn, then for the FLIP_X
    codes a mirror from left to right."""

    NONE = 0
    ROTATE_90 = 1
    ROTATE_180 = 2
    ROTATE_270 = 3
    FLIP_X = 4
    ROTATE_90_FLIP_X = 5
    ROTATE_180_FLIP_X = 6
    ROTATE_270_FLIP_X = 7


def _refuse_box(max_width: int, max_height: int) -> None:
    # The picture's longer side takes the box's side; a box with neither side
    # at least 1 fits no picture at all.
    if max_width < 1 and max_height < 1:
        raise ValueError(f"max_width {max_width} and max_height {max_height}: no picture fits a box without sides")


def _refuse_sides(width: int, height: int) -> None:
    if width < 1 or height < 1:
        raise ValueError(f"width {width} and height {height}: an image's sides are at least 1")


def _takes_quality(target) -> bool:
    """Whether the target's format takes a quality: JPEG, and WebP where
    the library writes it."""
    name = os.fsdecode(os.fspath(target))
    dot = name.rfind(".")
    ext = name[dot:].lower() if dot > 0 else ""
    return ext[:4] in (".jpg", ".jpe") or (ext == ".webp" and sys.platform != "win32")


def _run(name, *args):
    # A None among the converted arguments is a text with a NUL in it, which
    # names no file: the call would fail, so it is not made.
    if any(a is None for a in args):
        return False
    return _call(name, *args) == 1


def image_info(path: PathArg) -> Optional[ImageInfo]:
    """Width, height and resolution of an image file, or None when it does
    not decode."""
    p = _path(path)
    if p is None:
        return None
    w, h, r = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
    if _call("GetImageInfo", p, ctypes.byref(w), ctypes.byref(h), ctypes.byref(r)) != 1:
        return None
    return ImageInfo(w.value, h.value, r.value)


def create_thumbnail(source: PathArg, target: PathArg, max_width: int, max_height: int) -> bool:
    """Writes a thumbnail of source that fits max_width x max_height, aspect
    kept (the picture's longer side takes the box's side); an image already
    smaller both ways is written at its size. ValueError when neither side
    of the box is at least 1."""
    args = (_path(source, "source"), _path(target, "target"), _int(max_width, "max_width"),
            _int(max_height, "max_height"))
    _refuse_box(max_width, max_height)
    return _run("CreateThumbnail", *args)


def resize_image(source: PathArg, target: PathArg, max_width: int, max_height: int, compression: int = -1) -> bool:
    """Writes a box-fitted copy of source onto opaque white. compression
    0..100 saves JPEG quality 100 - compression (a WebP target lossy at
    that quality); a negative value the default quality (75, for WebP its
    format's); other formats ignore it. ValueError when neither side of the
    box is at least 1, or for a compression above 100 with a JPEG or WebP
    target, which the library refuses."""
    args = (_path(source, "source"), _path(target, "target"), _int(max_width, "max_width"),
            _int(max_height, "max_height"), _int(compression, "compression"))
    _refuse_box(max_width, max_height)
    if compression > 100 and _takes_quality(target):
        raise ValueError(f"compression {compression} is above 100, which a JPEG or WebP target refuses")
    return _run("ResizeImage", *args)


def copy_image(source: PathArg, target: PathArg) -> bool:
    """Writes source in the format its target's extension names."""
    return _run("CopyImageEx", _path(source, "source"), _path(target, "target"))


def rotate_image(path: PathArg, rotate_flip: int) -> bool:
    """Rewrites the file turned and/or mirrored (a RotateFlip code, 0..7;
    ValueError for any other)."""
    args = (_path(path), _int(rotate_flip, "rotate_flip"))
    if not 0 <= rotate_flip <= 7:
        raise ValueError(f"rotate_flip {rotate_flip} is no RotateFlip code (0..7; 1 turns 90 degrees clockwise)")
    return _run("RotateImage", *args)


def write_image(image: PathArg, overlay: PathArg, left: int, top: int, fill_behind: bool = False) -> bool:
    """Draws overlay onto image at (left, top) and rewrites image's file;
    fill_behind paints white behind the overlay first."""
    return _run(
        "WriteImage",
        _path(image, "image"),
        _path(overlay, "overlay"),
        _int(left, "left"),
        _int(top, "top"),
        _int(fill_behind, "fill_behind"),
    )


def read_image(source: PathArg, target: PathArg, left: int, top: int, width: int, height: int) -> bool:
    """Writes the region (left, top, width, height) of source to target, on
    white where the region leaves the image. ValueError for a side below 1."""
    args = (_path(source, "source"), _path(target, "target"), _int(left, "left"), _int(top, "top"),
            _int(width, "width"), _int(height, "height"))
    _refuse_sides(width, height)
    return _run("ReadImage", *args)


def create_image(path: PathArg, width: int, height: int) -> bool:
    """Writes a blank, fully transparent image (white for JPEG). ValueError
    for a side below 1."""
    args = (_path(path), _int(width, "width"), _int(height, "height"))
    _refuse_sides(width, height)
    return _run("CreateImage", *args)


def captcha_image(text: str, font_name: str, font_size: int, target: PathArg) -> bool:
    """Renders text in the named font family (the system's sans-serif when
    it is missing) into a verification image. ValueError for an empty text
    or a font size below 1."""
    args = (_text(text, "text"), _text(font_name, "font_name"), _int(font_size, "font_size"), _path(target, "target"))
    if text == "":
        raise ValueError("text is empty: there is nothing to draw")
    if font_size < 1:
        raise ValueError(f"font_size {font_size}: a font's size is at least 1 point")
    return _run("GetCaptchaImage", *args)


from .diagnosis import Diagnosis, LumettaError, Reason, diagnose  # noqa: E402  (they call the functions above)
from . import strict  # noqa: E402,F401
