"""What the Python host tests share: the library loaded through ctypes with
the exports' argument lists, paths passed as NUL-terminated UTF-16 buffers
(ctypes.c_wchar_p is 32 bits wide on Linux, not the 16-bit units the
library takes), and a fresh directory per test for the files written."""
import ctypes
import os
import shutil
import tempfile
import unittest

LIBRARY = os.environ.get("LUMETTA_LIBRARY", "")

I32 = ctypes.c_int32
P = ctypes.c_void_p
PI32 = ctypes.POINTER(ctypes.c_int32)
# Every export by name, with its arguments in order; all return int32.
SIGNATURES = {
    "GetImageInfo": [P, PI32, PI32, PI32],
    "CreateThumbnail": [P, P, I32, I32],
    "RotateImage": [P, I32],
    "ResizeImage": [P, P, I32, I32, I32],
    "CopyImageEx": [P, P],
    "WriteImage": [P, P, I32, I32, I32],
    "ReadImage": [P, P, I32, I32, I32, I32],
    "CreateImage": [P, I32, I32],
    "GetCaptchaImage": [P, P, I32, P],
}


def wide(text):
    """A NUL-terminated UTF-16 buffer, or None for a null pointer."""
    if text is None:
        return None
    return ctypes.create_string_buffer((text + "\0").encode("utf-16-le"))


class HostTest(unittest.TestCase):
    """Loads the exports once per class; each test writes into its own
    directory. `call` passes str arguments as UTF-16 paths, None as a null
    pointer and numbers as they are."""

    prefix = "lumetta-host-"

    @classmethod
    def setUpClass(cls):
        lib = ctypes.CDLL(LIBRARY)
        cls.fns = {}
        for name, args in SIGNATURES.items():
            fn = getattr(lib, name)
            fn.argtypes = args
            fn.restype = I32
            cls.fns[name] = fn

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def call(self, name, *args):
        return self.fns[name](*[wide(a) if isinstance(a, str) or a is None else a for a in args])
