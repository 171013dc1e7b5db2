#!/usr/bin/env python3
"""Per-call cost of the Python module against the same export called
directly through ctypes, and against Pillow for the image's size.

    LUMETTA_LIBRARY=build/liblumetta.so PYTHONPATH=python python3 bench/bindings_overhead.py

Three calls: GetImageInfo of a missing file (the library gives up at once,
so the figure is almost all binding), of a 64 x 64 PNG (a header read), and
CreateImage of a 16 x 16 PNG (a whole write). Rounds interleave the
variants; the figures are medians of the per-call means of the rounds, in
microseconds. Last, thumbnails per second from one thread and from several."""
import ctypes
import os
import statistics
import sys
import tempfile
import time

import lumetta

ROUNDS, CALLS = 15, 2000

lib = ctypes.CDLL(lumetta.library_path())
lib.GetImageInfo.argtypes = [ctypes.c_char_p] + [ctypes.POINTER(ctypes.c_int32)] * 3
lib.GetImageInfo.restype = ctypes.c_int32
lib.CreateImage.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32]
lib.CreateImage.restype = ctypes.c_int32


def direct_info(path):
    w, h, r = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
    if lib.GetImageInfo((path + "\0").encode("utf-16-le"), ctypes.byref(w), ctypes.byref(h), ctypes.byref(r)):
        return w.value, h.value, r.value
    return None


def pillow_size(path):
    from PIL import Image

    try:
        with Image.open(path) as im:
            return im.size
    except OSError:
        return None


def per_call_us(fn, arg):
    start = time.perf_counter()
    for _ in range(CALLS):
        fn(arg)
    return (time.perf_counter() - start) / CALLS * 1e6


def main():
    folder = tempfile.mkdtemp(prefix="lumetta-overhead-")
    png = os.path.join(folder, "small.png")
    assert lumetta.create_image(png, 64, 64)
    missing = os.path.join(folder, "missing.png")
    out = os.path.join(folder, "out.png")
    cases = {
        "GetImageInfo, missing file": [
            ("ctypes", direct_info, missing),
            ("lumetta.image_info", lumetta.image_info, missing),
            ("Pillow Image.open().size", pillow_size, missing),
        ],
        "GetImageInfo, 64 x 64 PNG": [
            ("ctypes", direct_info, png),
            ("lumetta.image_info", lumetta.image_info, png),
            ("Pillow Image.open().size", pillow_size, png),
        ],
        "CreateImage 16 x 16 PNG": [
            ("ctypes", lambda p: lib.CreateImage((p + "\0").encode("utf-16-le"), 16, 16), out),
            ("lumetta.create_image", lambda p: lumetta.create_image(p, 16, 16), out),
        ],
    }
    for title, variants in cases.items():
        times = {name: [] for name, _, _ in variants}
        for r in range(ROUNDS):
            order = variants if r % 2 == 0 else variants[::-1]
            for name, fn, arg in order:
                times[name].append(per_call_us(fn, arg))
        base = statistics.median(times["ctypes"])
        print(f"{title}:")
        for name, values in times.items():
            m = statistics.median(values)
            print(f"  {name:28s} {m:8.2f} us/call   {m / base:5.2f} x ctypes   (+{m - base:.2f} us)")
    # Calls from threads run at once (ctypes lets go of the GIL for each):
    # thumbnails of the sample photograph from 1 thread and from several.
    sample = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "samples", "sample.jpg")
    per_thread = 24

    def thumbs(n):
        lumetta.create_thumbnail(sample, os.path.join(folder, f"t{n}.jpg"), 128, 128)

    from concurrent.futures import ThreadPoolExecutor

    threads = min(8, os.cpu_count() or 1)
    rates = {}
    for count in (1, threads):
        with ThreadPoolExecutor(count) as pool:
            start = time.perf_counter()
            list(pool.map(thumbs, range(per_thread * count)))
            rates[count] = per_thread * count / (time.perf_counter() - start)
    print(f"CreateThumbnail 128 of a 1200 x 800 JPEG: {rates[1]:.0f}/s from 1 thread, "
          f"{rates[threads]:.0f}/s from {threads} threads ({rates[threads] / rates[1]:.1f} x)")
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
