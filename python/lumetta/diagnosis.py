"""Why a call gave False: what the library's diagnosis says of a source,
and what the files say of a target.

    >>> lumetta.diagnose("upload.jpg")
    Diagnosis(reason=<Reason.CUT_SHORT: 10>, text='cut short before its pixel data')

The functions answer True or False and nothing more. liblumetta.so has a
diagnosis beside them that reads a file as they read a source and says why
it can't be read; Lumetta.dll has none, and there diagnose() returns None
and the reasons below fall back to what the file system and image_info
tell.
"""
import enum
import errno
import os
import stat
import sys
from typing import NamedTuple, Optional, Sequence

from . import PathArg, _native


class Reason(enum.IntEnum):
    """The library's diagnosis codes (LUMETTA_FILE_... in lumetta.h)."""

    READS = 0
    ROWS_MISSING = 1  # reads; the rows its pixel data lacks come out grey
    MISSING = 2
    UNREADABLE = 3
    DIRECTORY = 4
    NOT_REGULAR = 5
    BAD_NAME = 6
    EMPTY = 7
    UNKNOWN_FORMAT = 8
    BAD_HEADER = 9
    CUT_SHORT = 10
    DAMAGED = 11
    OVERSTATED = 12
    BEYOND_LIMITS = 13
    UNSUPPORTED = 14
    NO_MEMORY = 15


class Diagnosis(NamedTuple):
    reason: Reason
    text: str  # the library's sentence for it


# A path holding a NUL character, which the calls don't pass on.
_NUL = Diagnosis(Reason.BAD_NAME, "holds a NUL character, which no file name can")


def diagnose(path: PathArg, pixels: bool = True) -> Optional[Diagnosis]:
    """What the library's diagnosis says of path read as a source: its
    header, and with pixels its pixel data too. None where the library has
    no diagnosis (Lumetta.dll). A path holding a NUL names no file:
    BAD_NAME."""
    fns = _native.diagnosis()
    if not fns:
        return None
    p = _native.path_arg(path)
    if p is None:
        return _NUL
    code = fns["LumettaDiagnoseFile"](p, 1 if pixels else 0)
    text = fns["LumettaDiagnosisText"](code) or b""
    try:
        reason = Reason(code)
    except ValueError:
        reason = Reason.DAMAGED
    return Diagnosis(reason, text.decode("utf-8", "replace"))


# How a source is opened to see whether it can be read: never waiting on a
# FIFO or a device (the flags Windows lacks count as 0).
_PROBE_FLAGS = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOCTTY", 0)

# The target extensions the library writes: the first six compared on their
# first four characters without regard to case (".jpe" stands for ".jpeg",
# ".tif" for ".tiff"), the formats only liblumetta.so writes on the whole
# extension (Lumetta.dll has no encoder for them).
EXTENSIONS = {".jpg", ".jpe", ".gif", ".png", ".tif", ".bmp"}
WHOLE_EXTENSIONS = set() if sys.platform == "win32" else {".webp", ".avif", ".jxl"}
WRITABLE = (".jpg/.jpeg, .png, .gif, .tif/.tiff or .bmp" if sys.platform == "win32"
            else ".jpg/.jpeg, .png, .gif, .tif/.tiff, .bmp, .webp, .avif or .jxl")


def extension(path: str) -> str:
    """The target's extension from its last dot, lower case ("" for none)."""
    dot = path.rfind(".")
    return path[dot:].lower() if dot > 0 else ""


def writable(path: str) -> bool:
    """Whether the library picks an encoder for this target."""
    ext = extension(path)
    return ext[:4] in EXTENSIONS or ext in WHOLE_EXTENSIONS


def source_problem(source: PathArg) -> Optional[Diagnosis]:
    """Why the library can't read source, or None when it reads (perhaps
    with rows missing, which the functions still write)."""
    found = diagnose(source)
    if found is not None:
        return None if found.reason in (Reason.READS, Reason.ROWS_MISSING) else found
    if _native.path_arg(source) is None:
        return _NUL
    try:
        st = os.stat(source)
    except OSError as e:
        if e.errno == errno.ENOENT:
            return Diagnosis(Reason.MISSING, "no such file")
        return Diagnosis(Reason.UNREADABLE, e.strerror or str(e))
    if stat.S_ISDIR(st.st_mode):
        return Diagnosis(Reason.DIRECTORY, "is a directory")
    if not stat.S_ISREG(st.st_mode):
        return Diagnosis(Reason.NOT_REGULAR, "not a regular file")
    try:
        os.close(os.open(source, _PROBE_FLAGS))
    except OSError as e:
        return Diagnosis(Reason.UNREADABLE, "can't be read: " + (e.strerror or str(e)))
    from . import image_info

    if image_info(source) is None:
        return Diagnosis(Reason.UNKNOWN_FORMAT, "the library reads no image from it (not an image, or one it refuses)")
    return None


def target_problem(target: PathArg) -> str:
    """Why target can't be written, as far as the files tell, or ""."""
    if _native.path_arg(target) is None:
        return _NUL.text
    target = os.fsdecode(os.fspath(target))
    if not writable(target):
        return f"unsupported target extension (the library writes {WRITABLE})"
    if os.path.isdir(target):
        return "the target is a directory"
    folder = os.path.dirname(target) or "."
    try:
        st = os.stat(folder)
    except OSError:
        return f"no such directory: {folder}"
    if not stat.S_ISDIR(st.st_mode):
        return f"not a directory: {folder}"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"can't write in {folder}: {os.strerror(errno.EACCES)}"
    return ""


class LumettaError(OSError):
    """A call of lumetta.strict gave 0. path is the file the reason is
    about (None when no file shows one), reason the diagnosis of a source
    (None for a target, or where the library has no diagnosis), and str()
    says it in words: "lumetta: PATH: WHY"."""

    def __init__(self, function: str, path, reason: Optional[Reason], text: str):
        self.function = function
        self.path = path
        self.reason = reason
        self.text = text
        where = f"{os.fsdecode(os.fspath(path))}: " if path is not None else ""
        super().__init__(f"lumetta: {function}: {where}{text}")


def failure(function: str, sources: Sequence, targets: Sequence) -> LumettaError:
    """The error for a call of `function` that gave 0: the first source the
    library can't read, else the first target that can't be written, else
    a sentence that says the files show nothing."""
    for source in sources:
        found = source_problem(source)
        if found is not None:
            return LumettaError(function, source, found.reason, found.text)
    for target in targets:
        text = target_problem(target)
        if text:
            return LumettaError(function, target, None, text)
    where = targets[0] if targets else None
    return LumettaError(function, where, None, "could not be written (the files show no reason)")
