#!/usr/bin/python3
"""How close the command line's thumbnails come to a Lanczos reduction.

A 1-pixel checkerboard (1200 x 1200, PNG) reduced 10, 7, 5 and 3 times
must come out flat grey: the largest and the mean deviation from 127.5 are
printed. Each photograph given is reduced to fit 120, 256 and 600 pixels,
and the mean difference of every channel from Pillow's Lanczos reduction of
the whole picture to the same size is printed.

  bench/thumb_quality.py --cli build/lumetta /tmp/lumetta-bench/kleiber.png /tmp/lumetta-bench/kleiber-14mp.png
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np
from PIL import Image


def thumbnail(cli, source, side, target):
    subprocess.run([cli, "CreateThumbnail", source, target, str(side), str(side)], check=True,
                   stdout=subprocess.DEVNULL)
    with Image.open(target) as im:
        return np.asarray(im.convert("RGB")).astype(float)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("photos", nargs="*")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "t.png")
        n = 1200
        board = os.path.join(work, "board.png")
        Image.fromarray((np.indices((n, n)).sum(0) % 2 * 255).astype(np.uint8)).save(board)
        for factor in (10, 7, 5, 3):
            t = thumbnail(args.cli, board, n // factor, out)
            d = np.abs(t - 127.5)
            print("checkerboard / %d: largest deviation %.1f, mean %.2f" % (factor, d.max(), d.mean()))
        for photo in args.photos:
            with Image.open(photo) as im:
                whole = im.convert("RGB")
            for side in (120, 256, 600):
                t = thumbnail(args.cli, photo, side, out)
                ref = np.asarray(whole.resize((t.shape[1], t.shape[0]), Image.LANCZOS)).astype(float)
                print("%s -> %d x %d: mean difference %.2f" % (os.path.basename(photo), t.shape[1], t.shape[0],
                                                                np.abs(t - ref).mean()))


if __name__ == "__main__":
    main()
