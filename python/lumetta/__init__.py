"""Image-file functions over the Lumetta library.

Each function does one job on files and returns True when its output was
written, False otherwise (a missing or damaged file, a target extension
that names no format, a size the library refuses...). Nothing is raised for
what a file contains; a TypeError or OverflowError says that an argument
has the wrong type or does not fit in 32 bits.

Paths are str, bytes or os.PathLike. The output format follows the target's
extension: .jpg/.jpeg, .png, .gif, .tif/.tiff, .bmp.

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
from typing import NamedTuple, Optional

from ._native import call as _call
from ._native import int_arg as _int
from ._native import library_path
from ._native import path_arg as _path
from ._native import text_arg as _text

__version__ = "1.0.0"

__all__ = [
    "ImageInfo",
    "RotateFlip",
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


def _run(name, *args):
    # A None among the converted arguments is a text with a NUL in it, which
    # names no file: the call would fail, so it is not made.
    if any(a is None for a in args):
        return False
    return _call(name, *args) == 1


def image_info(path) -> Optional[ImageInfo]:
    """Width, height and resolution of an image file, or None when it does
    not decode."""
    p = _path(path)
    if p is None:
        return None
    w, h, r = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
    if _call("GetImageInfo", p, ctypes.byref(w), ctypes.byref(h), ctypes.byref(r)) != 1:
        return None
    return ImageInfo(w.value, h.value, r.value)


def create_thumbnail(source, target, max_width: int, max_height: int) -> bool:
    """Writes a thumbnail of source that fits max_width x max_height, aspect
    kept; an image already smaller both ways is written at its size."""
    return _run(
        "CreateThumbnail",
        _path(source, "source"),
        _path(target, "target"),
        _int(max_width, "max_width"),
        _int(max_height, "max_height"),
    )


def resize_image(source, target, max_width: int, max_height: int, compression: int = -1) -> bool:
    """Writes a box-fitted copy of source onto opaque white. compression
    0..100 saves JPEG quality 100 - compression; a negative value the
    default quality (75); above 100 a JPEG target is refused."""
    return _run(
        "ResizeImage",
        _path(source, "source"),
        _path(target, "target"),
        _int(max_width, "max_width"),
        _int(max_height, "max_height"),
        _int(compression, "compression"),
    )


def copy_image(source, target) -> bool:
    """Writes source in the format its target's extension names."""
    return _run("CopyImageEx", _path(source, "source"), _path(target, "target"))


def rotate_image(path, rotate_flip: int) -> bool:
    """Rewrites the file turned and/or mirrored (a RotateFlip code, 0..7)."""
    return _run("RotateImage", _path(path), _int(rotate_flip, "rotate_flip"))


def write_image(image, overlay, left: int, top: int, fill_behind: bool = False) -> bool:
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


def read_image(source, target, left: int, top: int, width: int, height: int) -> bool:
    """Writes the region (left, top, width, height) of source to target, on
    white where the region leaves the image."""
    return _run(
        "ReadImage",
        _path(source, "source"),
        _path(target, "target"),
        _int(left, "left"),
        _int(top, "top"),
        _int(width, "width"),
        _int(height, "height"),
    )


def create_image(path, width: int, height: int) -> bool:
    """Writes a blank, fully transparent image (white for JPEG)."""
    return _run("CreateImage", _path(path), _int(width, "width"), _int(height, "height"))


def captcha_image(text: str, font_name: str, font_size: int, target) -> bool:
    """Renders text in the named font family (the system's sans-serif when
    it is missing) into a verification image; False for an empty text."""
    return _run(
        "GetCaptchaImage",
        _text(text, "text"),
        _text(font_name, "font_name"),
        _int(font_size, "font_size"),
        _path(target, "target"),
    )
