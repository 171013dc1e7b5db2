"""Finding and loading the Lumetta library, and the argument conversions
every call shares.

The library is loaded on first use, once per process (a lock makes the
first use safe from many threads at once); a process started by a process
pool loads its own copy when its first call arrives. ctypes releases the
GIL for the length of each call, so calls from many threads run at once.
"""
import ctypes
import os
import sys
import threading

if sys.platform == "win32":
    _NAMES = ("Lumetta.dll",)
    _Loader = getattr(ctypes, "WinDLL", ctypes.CDLL)  # the exports are __stdcall
else:
    _NAMES = ("liblumetta.so.1", "liblumetta.so")
    _Loader = ctypes.CDLL

_I32 = ctypes.c_int32
_P = ctypes.c_char_p
_PI32 = ctypes.POINTER(ctypes.c_int32)
# Every export with its arguments in order; all of them return int32.
SIGNATURES = {
    "GetImageInfo": (_P, _PI32, _PI32, _PI32),
    "CreateThumbnail": (_P, _P, _I32, _I32),
    "RotateImage": (_P, _I32),
    "ResizeImage": (_P, _P, _I32, _I32, _I32),
    "CopyImageEx": (_P, _P),
    "WriteImage": (_P, _P, _I32, _I32, _I32),
    "ReadImage": (_P, _P, _I32, _I32, _I32, _I32),
    "CreateImage": (_P, _I32, _I32),
    "GetCaptchaImage": (_P, _P, _I32, _P),
}

# The diagnosis this system's library has beside the exports (Lumetta.dll
# has none): LumettaDiagnoseFile(path, pixels) -> code, LumettaDiagnosisText.
_DIAGNOSIS = {
    "LumettaDiagnoseFile": ((_P, _I32), _I32),
    "LumettaDiagnosisText": ((_I32,), ctypes.c_char_p),
}

_lock = threading.Lock()
_exports = None
_diagnosis = None
_loaded_from = None


def candidates():
    """Where the library is looked for, in order: beside this module, then
    the file named by LUMETTA_LIBRARY when it is set (which must name a
    file), else the system's own search (the dynamic loader's path,
    ldconfig's cache)."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = [os.path.join(here, name) for name in _NAMES]
    env = os.environ.get("LUMETTA_LIBRARY")
    return out + ([env] if env else list(_NAMES[:1]))


def _load():
    global _exports, _diagnosis, _loaded_from
    with _lock:
        if _exports is not None:
            return _exports
        env = os.environ.get("LUMETTA_LIBRARY")
        if env and not os.path.isfile(env):
            raise OSError(f"lumetta: LUMETTA_LIBRARY names no file: {env}")
        errors = []
        here = os.path.dirname(os.path.abspath(__file__))
        for path in candidates():
            if os.path.dirname(path) == here and not os.path.exists(path):
                continue
            try:
                lib = _Loader(path)
            except OSError as e:
                errors.append(f"{path}: {e}")
                continue
            exports = {}
            for name, args in SIGNATURES.items():
                fn = getattr(lib, name)
                fn.argtypes = args
                fn.restype = _I32
                exports[name] = fn
            diagnosis = {}
            for name, (args, result) in _DIAGNOSIS.items():
                fn = getattr(lib, name, None)
                if fn is None:
                    break
                fn.argtypes = args
                fn.restype = result
                diagnosis[name] = fn
            _diagnosis = diagnosis if len(diagnosis) == len(_DIAGNOSIS) else {}
            _loaded_from = path
            _exports = exports
            return exports
        raise OSError(
            "lumetta: the Lumetta library could not be loaded; install it (liblumetta.so.1) "
            "or set LUMETTA_LIBRARY to its path. Tried: " + "; ".join(errors)
        )


def library_path():
    """The path the library was loaded from (loading it now if need be)."""
    _load()
    return _loaded_from


def call(name, *args):
    return _load()[name](*args)


def diagnosis():
    """The library's diagnosis functions by name, or {} where it has none."""
    _load()
    return _diagnosis


def path_arg(value, what="path"):
    """A path (str, bytes or os.PathLike) as NUL-terminated UTF-16, or None
    when it holds a NUL character and so can name no file.

    On Linux a file name is bytes. Bytes that are not UTF-8 travel as the
    lone surrogates U+DC80..U+DCFF, as os.fsdecode and os.listdir give them,
    and the library turns them back into those bytes; str paths are encoded
    with their lone surrogates kept as they are, so such a name reaches the
    file it came from."""
    if not isinstance(value, (str, bytes)):
        if not hasattr(type(value), "__fspath__"):
            raise TypeError(f"{what} must be str, bytes or os.PathLike, not {type(value).__name__}")
        value = os.fspath(value)
    if isinstance(value, bytes):
        value = value.decode("utf-8", "surrogateescape")
    return text_arg(value, what)


def text_arg(value, what="text"):
    """A str as NUL-terminated UTF-16 (lone surrogates kept), or None when it
    holds a NUL character."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    if "\0" in value:
        return None
    return (value + "\0").encode("utf-16-le", "surrogatepass")


def int_arg(value, what):
    """A Python int as a 32-bit signed argument; bool counts as 0 or 1."""
    if not isinstance(value, int):
        raise TypeError(f"{what} must be int, not {type(value).__name__}")
    if not -(2**31) <= value < 2**31:
        raise OverflowError(f"{what} {value} is outside the 32-bit signed range")
    return int(value)
