"""PNG files the library writes are well formed to the last chunk: every
chunk's CRC holds (strict readers refuse a file whose IEND CRC is wrong),
and the library's own shrinking reader, which reads up to IEND, takes
them back."""
import os
import struct
import zlib

from ctypes_host import HostTest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "samples", "sample.jpg")  # 1200 x 800


def chunks(path):
    """(type, CRC holds) for each chunk of a PNG file, in order."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    out, pos = [], 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        body = data[pos + 4 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        out.append((body[:4].decode("latin-1"), zlib.crc32(body) == crc))
        pos += 12 + length
    return out


class PngChunks(HostTest):
    def test_every_chunk_crc_holds_and_the_file_reads_back_shrunk(self):
        cases = [
            ("CreateImage", self.path("blank.png"), 300, 200),
            ("CopyImageEx", SAMPLE, self.path("copy.png")),
            ("CreateThumbnail", SAMPLE, self.path("thumb.png"), 400, 400),
            ("GetCaptchaImage", "Abc", "DejaVu Sans", 24, self.path("captcha.png")),
        ]
        for name, *args in cases:
            target = args[-1] if name == "GetCaptchaImage" else args[1] if name != "CreateImage" else args[0]
            with self.subTest(name):
                self.assertEqual(self.call(name, *args), 1)
                found = chunks(target)
                self.assertEqual(found[-1], ("IEND", True))
                self.assertTrue(all(ok for _, ok in found), found)
                # A box a quarter of the size: read through the shrinking reader.
                self.assertEqual(self.call("CreateThumbnail", target, self.path("again.jpg"), 50, 50), 1)
