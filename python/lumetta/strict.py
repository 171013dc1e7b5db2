"""The functions of lumetta that raise instead of returning False.

    from lumetta import strict, LumettaError
    try:
        strict.create_thumbnail("upload.jpg", "thumbs/upload.jpg", 256, 256)
    except LumettaError as e:
        print(e)          # lumetta: CreateThumbnail: upload.jpg: cut short before its pixel data
        e.reason          # Reason.CUT_SHORT (None when a target is to blame)

Each takes what its namesake in lumetta takes and raises the same
TypeError, OverflowError and ValueError for its arguments. When the library
gives 0 it raises LumettaError, whose reason is looked for after the call:
the first source the library can't read (lumetta.diagnose), else the first
target that can't be written. image_info returns the ImageInfo; the others
return None.
"""
import lumetta as _lumetta

from .diagnosis import failure

__all__ = [
    "image_info",
    "create_thumbnail",
    "resize_image",
    "copy_image",
    "rotate_image",
    "write_image",
    "read_image",
    "create_image",
    "captcha_image",
]


def image_info(path: "_lumetta.PathArg") -> "_lumetta.ImageInfo":
    """Width, height and resolution of an image file."""
    info = _lumetta.image_info(path)
    if info is None:
        raise failure("GetImageInfo", [path], [])
    return info


def create_thumbnail(source: "_lumetta.PathArg", target: "_lumetta.PathArg", max_width: int, max_height: int) -> None:
    """lumetta.create_thumbnail, raising LumettaError when nothing was written."""
    if not _lumetta.create_thumbnail(source, target, max_width, max_height):
        raise failure("CreateThumbnail", [source], [target])


def resize_image(
    source: "_lumetta.PathArg", target: "_lumetta.PathArg", max_width: int, max_height: int, compression: int = -1
) -> None:
    """lumetta.resize_image, raising LumettaError when nothing was written."""
    if not _lumetta.resize_image(source, target, max_width, max_height, compression):
        raise failure("ResizeImage", [source], [target])


def copy_image(source: "_lumetta.PathArg", target: "_lumetta.PathArg") -> None:
    """lumetta.copy_image, raising LumettaError when nothing was written."""
    if not _lumetta.copy_image(source, target):
        raise failure("CopyImageEx", [source], [target])


def rotate_image(path: "_lumetta.PathArg", rotate_flip: int) -> None:
    """lumetta.rotate_image, raising LumettaError when the file was not rewritten."""
    if not _lumetta.rotate_image(path, rotate_flip):
        raise failure("RotateImage", [path], [path])


def write_image(
    image: "_lumetta.PathArg", overlay: "_lumetta.PathArg", left: int, top: int, fill_behind: bool = False
) -> None:
    """lumetta.write_image, raising LumettaError when the image was not rewritten."""
    if not _lumetta.write_image(image, overlay, left, top, fill_behind):
        raise failure("WriteImage", [image, overlay], [image])


def read_image(source: "_lumetta.PathArg", target: "_lumetta.PathArg", left: int, top: int, width: int,
               height: int) -> None:
    """lumetta.read_image, raising LumettaError when nothing was written."""
    if not _lumetta.read_image(source, target, left, top, width, height):
        raise failure("ReadImage", [source], [target])


def create_image(path: "_lumetta.PathArg", width: int, height: int) -> None:
    """lumetta.create_image, raising LumettaError when nothing was written."""
    if not _lumetta.create_image(path, width, height):
        raise failure("CreateImage", [], [path])


def captcha_image(text: str, font_name: str, font_size: int, target: "_lumetta.PathArg") -> None:
    """lumetta.captcha_image, raising LumettaError when nothing was written."""
    if not _lumetta.captcha_image(text, font_name, font_size, target):
        raise failure("GetCaptchaImage", [], [target])
