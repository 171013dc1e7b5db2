"""What the module's tests share: the library under test (LUMETTA_LIBRARY,
or the build tree's), the package from this source tree, and the exports
called directly through ctypes, with paths as UTF-16 code units, to hold
the module's results against."""
import ctypes
import os
import shutil
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SAMPLE = os.path.join(ROOT, "samples", "sample.jpg")  # 1200 x 800 photograph
PHOTO = os.path.join(ROOT, "tests", "data", "raster", "photo.jpg")  # 480 x 320

os.environ.setdefault("LUMETTA_LIBRARY", os.path.join(ROOT, "build", "liblumetta.so"))
LIBRARY = os.environ["LUMETTA_LIBRARY"]
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from ctypes_host import SIGNATURES  # noqa: E402  (the host tests' list of exports)


class Direct:
    """The exports called as a C host calls them: str arguments become
    UTF-16 buffers unit for unit (lone surrogates included), None a null
    pointer, numbers stay as they are."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        self.fns = {}
        for name, args in SIGNATURES.items():
            fn = getattr(lib, name)
            fn.argtypes = args
            fn.restype = ctypes.c_int32
            self.fns[name] = fn

    @staticmethod
    def units(text):
        data = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
        return ctypes.create_string_buffer(data, len(data))

    def __call__(self, name, *args):
        conv = [self.units(a) if isinstance(a, str) else a for a in args]
        return self.fns[name](*conv)

    def info(self, path):
        w, h, r = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        ok = self("GetImageInfo", path, ctypes.byref(w), ctypes.byref(h), ctypes.byref(r))
        return ok, (w.value, h.value, r.value)


def files_below(folder):
    """Every file below folder: its name relative to folder, as bytes ->
    its content."""
    out = {}
    root = os.fsencode(folder)
    for base, _, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


@pytest.fixture(scope="session")
def direct():
    return Direct(LIBRARY)


@pytest.fixture
def inputs(tmp_path):
    """A folder with the sources the cases read: two photographs, a PNG
    with transparency, a file that is no image, under ASCII and non-ASCII
    names."""
    folder = tmp_path / "in"
    folder.mkdir()
    shutil.copy(SAMPLE, folder / "sample.jpg")
    shutil.copy(PHOTO, folder / "fotó 写真.jpg")
    (folder / "not-an-image.png").write_bytes(b"GIF89a but not really\n")
    import lumetta

    assert lumetta.create_image(str(folder / "clear.png"), 40, 30)
    return folder
