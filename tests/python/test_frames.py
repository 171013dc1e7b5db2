"""Images of several frames or pages through the shared library: RotateImage
turns every frame of an animation (what each frame shows, its delay and the
loop count kept), and every rewrite that can't keep all frames or pages
leaves the file byte for byte. Pillow writes the animations and reads what
comes back."""
import hashlib
import os
import subprocess
import unittest

from PIL import Image, ImageSequence

from ctypes_host import HostTest

# Pillow's transpose for each rotate-flip code (clockwise turns, then a
# left-right mirror).
TURNS = {
    0: [],
    1: [Image.Transpose.ROTATE_270],
    2: [Image.Transpose.ROTATE_180],
    3: [Image.Transpose.ROTATE_90],
    4: [Image.Transpose.FLIP_LEFT_RIGHT],
    5: [Image.Transpose.ROTATE_270, Image.Transpose.FLIP_LEFT_RIGHT],
    6: [Image.Transpose.ROTATE_180, Image.Transpose.FLIP_LEFT_RIGHT],
    7: [Image.Transpose.ROTATE_90, Image.Transpose.FLIP_LEFT_RIGHT],
}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def shown_frames(path):
    """Every frame as it shows (RGBA, transparent pixels all 0), the delay
    of each, and the loop count."""
    frames, delays = [], []
    with Image.open(path) as im:
        loop = im.info.get("loop")
        for frame in ImageSequence.Iterator(im):
            delays.append(frame.info.get("duration"))
            rgba = frame.convert("RGBA")
            rgba.putdata([p if p[3] else (0, 0, 0, 0) for p in rgba.getdata()])
            frames.append(rgba)
    return frames, delays, loop


class Frames(HostTest):
    prefix = "lumetta-frames-"

    def animation(self, name, size=(23, 14), loop=0):
        """Four frames over a palette of few colours: a full first frame, a
        smaller one placed inside with transparent holes (left in place), one
        disposed to the background, one restoring what was before."""
        w, h = size
        palette = [0, 0, 0, 200, 30, 30, 30, 160, 60, 40, 40, 220, 250, 250, 90]
        frames = []
        for k in range(4):
            im = Image.new("P", size, 0)
            im.putpalette(palette + [0] * (768 - len(palette)))
            im.putdata([(1 + (x * (k + 1) + y) // 5 % 4) if (x + y + k) % 7 else 0 for y in range(h) for x in range(w)])
            frames.append(im)
        path = self.path(name)
        frames[0].save(path, save_all=True, append_images=frames[1:], duration=[70, 120, 30, 250],
                       loop=loop, disposal=[1, 1, 2, 3], transparency=0, optimize=False)
        return path

    def turn_keeping_timing(self, source, code):
        """RotateImage of an animation of four frames, checked to keep each
        delay and the loop count: (frame after, frame before turned) pairs."""
        before, delays, was_loop = shown_frames(source)
        self.assertEqual(len(before), 4)
        self.assertEqual(self.call("RotateImage", source, code), 1, code)
        after, new_delays, new_loop = shown_frames(source)
        self.assertEqual(len(after), len(before), code)
        self.assertEqual(new_delays, delays, code)
        self.assertEqual(new_loop, was_loop, code)
        pairs = []
        for i, (a, b) in enumerate(zip(after, before)):
            for t in TURNS[code]:
                b = b.transpose(t)
            self.assertEqual(a.size, b.size, (code, i))
            pairs.append((a, b))
        return pairs

    def test_rotation_turns_every_frame_and_keeps_delays_and_loop(self):
        for code in range(8):
            for loop in (0, 3):
                for i, (a, b) in enumerate(self.turn_keeping_timing(self.animation("anim.gif", loop=loop), code)):
                    self.assertEqual(list(a.getdata()), list(b.getdata()), (code, i))
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

    def webp_animation(self, name, lossless, loop=0):
        """Four frames of an animated WebP as Pillow writes them, each
        different from the one before, with translucent and clear parts."""
        w, h = 21, 13
        frames = []
        for k in range(4):
            im = Image.new("RGBA", (w, h))
            im.putdata([((x * 40 + k * 60) % 256, (y * 19) % 256, 90 + 30 * k,
                         0 if (x + y + k) % 6 == 0 else (255 if x < 15 else 128)) for y in range(h) for x in range(w)])
            frames.append(im)
        path = self.path(name)
        frames[0].save(path, save_all=True, append_images=frames[1:], duration=[70, 120, 30, 250], loop=loop,
                       lossless=lossless, quality=90)
        return path

    def test_animated_webp_turns_every_frame(self):
        """Every frame turned as it shows, each delay and the loop count
        kept; a lossless animation exactly, a lossy one lossy again, each
        frame within a few levels."""
        for lossless in (True, False):
            for code, loop in ((1, 0), (2, 3), (5, 1)):
                source = self.webp_animation("anim.webp", lossless, loop)
                pairs = self.turn_keeping_timing(source, code)
                with open(source, "rb") as f:
                    self.assertEqual(b"VP8L" in f.read(), lossless)
                for i, (a, b) in enumerate(pairs):
                    if lossless:
                        self.assertEqual(list(a.getdata()), list(b.getdata()), (code, i))
                    else:
                        diff = [abs(p - q) for pa, pb in zip(a.getdata(), b.getdata()) for p, q in zip(pa, pb)]
                        self.assertLess(sum(diff) / len(diff), 8, (code, i))
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

    def test_information_of_an_animation_is_its_first_frame(self):
        source = self.animation("anim.gif", size=(31, 9))
        self.assertEqual(self.info(source), (1, 31, 9))

    def info(self, path):
        import ctypes
        w, h, r = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        result = self.call("GetImageInfo", path, ctypes.byref(w), ctypes.byref(h), ctypes.byref(r))
        return result, w.value, h.value

    def test_rewrites_that_would_drop_frames_or_pages_keep_the_file(self):
        pages = self.path("pages.tif")
        Image.new("RGB", (20, 10), (200, 0, 0)).save(
            pages, save_all=True, append_images=[Image.new("RGB", (20, 10), (0, 0, 200))])
        animation = self.animation("anim.gif")
        webp = self.webp_animation("anim.webp", lossless=True)
        overlay = self.path("over.png")
        Image.new("RGB", (4, 4), (9, 9, 9)).save(overlay)
        for path in (pages, animation, webp):
            before = digest(path)
            self.assertEqual(self.call("WriteImage", path, overlay, 1, 1, 1), 0, path)
            self.assertEqual(digest(path), before, path)
            self.assertEqual(self.info(path), {pages: (1, 20, 10), animation: (1, 23, 14), webp: (1, 21, 13)}[path])
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

    def document(self, name):
        """A TIFF of four pages, each of its own size, resolution,
        compression and kind of pixels (joined by libtiff's tiffcp, which
        keeps each page as it was)."""
        layouts = [((40, 20), (72, 144), "tiff_lzw", "RGB"), ((25, 30), (300, 150), "raw", "RGB"),
                   ((12, 10), (150, 150), "tiff_adobe_deflate", "RGBA"), ((9, 7), (96, 96), "packbits", "L")]
        parts = []
        for i, (size, dpi, compression, mode) in enumerate(layouts):
            w, h = size
            im = Image.new("RGBA", size)
            im.putdata([(x * 20 % 256, y * 25 % 256, (x + y) * 9 % 256, 40 + (x * y * 7) % 216)
                        for y in range(h) for x in range(w)])
            part = self.path("page%d.tif" % i)
            im.convert(mode).save(part, compression=compression, dpi=dpi)
            parts.append(part)
        path = self.path(name)
        subprocess.run(["tiffcp"] + parts + [path], check=True)
        return path

    def pages(self, path):
        with Image.open(path) as im:
            return [(page.size, page.info.get("dpi"), page.info.get("compression"), page.convert("RGBA"))
                    for page in ImageSequence.Iterator(im)]

    def test_rotation_turns_every_page_of_a_document(self):
        """Each page turned, with its size, resolution (its sides swapped
        with the picture's on a quarter turn), compression and alpha."""
        for code in (1, 2, 5):
            path = self.document("pages.tif")
            before = self.pages(path)
            self.assertEqual(len(before), 4)
            self.assertEqual(self.call("RotateImage", path, code), 1, code)
            after = self.pages(path)
            self.assertEqual(len(after), len(before), code)
            for i, ((size, dpi, compression, pixels), (size0, dpi0, compression0, pixels0)) in enumerate(
                    zip(after, before)):
                for t in TURNS[code]:
                    pixels0 = pixels0.transpose(t)
                quarter = code % 2 == 1
                self.assertEqual(size, size0[::-1] if quarter else size0, (code, i))
                self.assertEqual(dpi, dpi0[::-1] if quarter else dpi0, (code, i))
                self.assertEqual(compression, compression0, (code, i))
                self.assertEqual(list(pixels.getdata()), list(pixels0.getdata()), (code, i))
        # A page that can't be read (a compression no decoder has) keeps the
        # whole file.
        path = self.document("pages.tif")
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            ifd = int.from_bytes(data[4:8], "little")
            for _ in range(2):
                ifd = int.from_bytes(data[ifd + 2 + 12 * int.from_bytes(data[ifd:ifd + 2], "little"):][:4], "little")
            for e in range(int.from_bytes(data[ifd:ifd + 2], "little")):
                at = ifd + 2 + 12 * e
                if int.from_bytes(data[at:at + 2], "little") == 259:
                    data[at + 8:at + 10] = (60000).to_bytes(2, "little")
            f.seek(0)
            f.write(data)
        before = digest(path)
        self.assertEqual(self.call("RotateImage", path, 1), 0)
        self.assertEqual(digest(path), before)
        # Under a name whose format holds no pages the file stays.
        for name in ("pages.png", "pages.gif", "pages.jpg"):
            path = self.document(name)
            before = digest(path)
            self.assertEqual(self.call("RotateImage", path, 1), 0, name)
            self.assertEqual(digest(path), before, name)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

    def apng_frames(self):
        """Four frames as they show, from the palette animation: transparent
        holes, and parts that change from frame to frame."""
        return [f.convert("RGBA") for f in shown_frames(self.animation("source.gif", size=(17, 11)))[0]]

    def test_animated_png_turns_every_frame(self):
        """RotateImage of an animated PNG written by Pillow (its default
        image one of the frames or shown alone; frames replacing or blended
        over what is below, disposed of in each way) turns every frame as it
        shows and keeps each delay and the loop count."""
        frames = self.apng_frames()
        # Pillow's reader blends a translucent frame's alpha as it blends its
        # colours, so the frames compared with it are opaque or clear.
        half = Image.new("RGBA", (17, 11), (0, 0, 0, 0))
        half.paste(Image.new("RGBA", (9, 5), (250, 10, 10, 255)), (3, 2))
        layouts = [
            # frames, durations (ms), disposal, blend, default image shown alone
            (frames, [70, 120, 30, 250], [0, 1, 2, 0], [0, 0, 0, 0], False),
            (frames + [half], [70, 120, 30, 250, 40], [1, 0, 2, 1, 0], [0, 1, 1, 0, 1], False),
            ([Image.new("RGBA", (17, 11), (5, 5, 90, 255))] + frames, [10, 70, 120, 30, 250], 0, 0, True),
        ]
        for code in (1, 2, 6):
            for k, (shown, durations, disposal, blend, default_image) in enumerate(layouts):
                path = self.path("anim.png")
                shown[0].save(path, save_all=True, append_images=shown[1:], duration=durations, loop=3,
                              disposal=disposal, blend=blend, default_image=default_image, dpi=(150, 75))
                before, delays, loop = shown_frames(path)
                self.assertEqual(self.call("RotateImage", path, code), 1, (code, k))
                after, new_delays, new_loop = shown_frames(path)
                with Image.open(path) as im:
                    dpi = tuple(round(d) for d in im.info["dpi"])
                self.assertEqual(dpi, (75, 150) if code % 2 else (150, 75), (code, k))
                self.assertEqual(len(after), len(before), (code, k))
                # A default image shown alone comes back as the first frame
                # of the animation.
                self.assertEqual(new_delays[1:], delays[1:], (code, k))
                self.assertEqual(new_loop, loop, (code, k))
                for i, (a, b) in enumerate(zip(after, before)):
                    for t in TURNS[code]:
                        b = b.transpose(t)
                    self.assertEqual(list(a.getdata()), list(b.getdata()), (code, k, i))
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

    def test_translucent_frame_is_blended_over_the_one_before(self):
        below = self.apng_frames()[3]
        top = Image.new("RGBA", below.size, (0, 0, 0, 0))
        top.paste(Image.new("RGBA", (9, 5), (250, 10, 10, 128)), (3, 2))
        path = self.path("over.png")
        below.save(path, save_all=True, append_images=[top], duration=50, disposal=0, blend=[0, 1])
        # Rewritten as it is, each frame whole as it shows.
        self.assertEqual(self.call("RotateImage", path, 0), 1)
        shown = shown_frames(path)[0]
        self.assertEqual(len(shown), 2)

        def over(s, d):
            a = s[3] + d[3] * (255 - s[3]) / 255
            if a == 0:
                return (0, 0, 0, 0)
            return tuple(round((s[c] * s[3] + d[c] * d[3] * (255 - s[3]) / 255) / a) for c in range(3)) + (round(a),)

        for y in range(below.size[1]):
            for x in range(below.size[0]):
                want = over(top.getpixel((x, y)), below.getpixel((x, y)))
                got = shown[1].getpixel((x, y))
                if want[3] == 0:
                    self.assertEqual(got[3], 0, (x, y))
                    continue
                for g, w in zip(got, want):
                    self.assertLessEqual(abs(g - w), 1, (x, y, got, want))

    def test_animations_are_kept_whole_whatever_their_name(self):
        """An animated PNG or WebP under any image name: a rewrite that
        can't carry every frame gives 0 and leaves the file as it was."""
        frames = self.apng_frames()
        overlay = self.path("over.png")
        Image.new("RGB", (4, 4), (9, 9, 9)).save(overlay)

        def apng(path):
            frames[0].save(path, format="PNG", save_all=True, append_images=frames[1:], duration=80, loop=2)

        def webp(path):
            frames[0].save(path, format="WEBP", save_all=True, append_images=frames[1:], duration=[80, 120, 30, 250],
                           loop=0, lossless=True)

        def gif(path):
            os.replace(self.animation("source.gif", size=(17, 11)), path)

        # RotateImage writes an animation only where the name's format holds
        # one (an animated PNG under a .gif name becomes an animated GIF, an
        # animated WebP under a .png name an animated PNG, and so on).
        cases = [(apng, "a.png", 1), (apng, "a.gif", 1), (apng, "a.webp", 1), (apng, "a.jpg", 0), (apng, "a.tif", 0),
                 (apng, "a.bmp", 0), (gif, "a.png", 1), (gif, "a.webp", 1), (gif, "a.jpg", 0),
                 (webp, "a.webp", 1), (webp, "a.png", 1), (webp, "a.gif", 1), (webp, "a.jpg", 0), (webp, "a.tif", 0)]
        for make, name, turned in cases:
            path = self.path(name)
            make(path)
            with Image.open(path) as im:
                self.assertGreater(im.n_frames, 1, name)
            before = digest(path)
            self.assertEqual(self.call("WriteImage", path, overlay, 1, 1, 1), 0, (make, name))
            self.assertEqual(digest(path), before, (make, name))
            self.assertEqual(self.call("RotateImage", path, 1), turned, (make, name))
            if turned:
                after = shown_frames(path)[0]
                self.assertEqual(len(after), len(frames), name)
                for a, b in zip(after, frames):
                    self.assertEqual(list(a.getdata()), list(b.transpose(Image.Transpose.ROTATE_270).getdata()), name)
            else:
                self.assertEqual(digest(path), before, (make, name))
            os.remove(path)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

        # A still picture of either format is rewritten as before.
        for name, fmt in (("still.png", "PNG"), ("still.gif", "WEBP")):
            path = self.path(name)
            frames[1].save(path, format=fmt, lossless=True)
            self.assertEqual(self.call("RotateImage", path, 1), 1, name)
            self.assertEqual(self.info(path), (1, 11, 17), name)

    def test_more_frames_than_the_limit_keep_the_file(self):
        """1025 frames, or two on a canvas past the limit for animations:
        0, and the file kept byte for byte, in GIF and in WebP."""
        frames = []
        for k in range(1025):
            im = Image.new("P", (2, 1), 0)
            im.putpalette([0, 0, 0, 255, 255, 255] + [0] * 762)
            im.putdata([k % 2, 1 - k % 2])
            frames.append(im)
        big = [Image.new("P", (5000, 4000), k) for k in (1, 2)]
        for ext, options in ((".gif", {"optimize": False}), (".webp", {"lossless": True})):
            path = self.path("many" + ext)
            frames[0].save(path, save_all=True, append_images=frames[1:], duration=10, **options)
            with Image.open(path) as im:
                self.assertEqual(im.n_frames, 1025)
            before = digest(path)
            self.assertEqual(self.call("RotateImage", path, 2), 0, ext)
            self.assertEqual(digest(path), before, ext)
            self.assertEqual(self.info(path), (1, 2, 1))

            path = self.path("big" + ext)
            big[0].save(path, save_all=True, append_images=big[1:], duration=50, **options)
            before = digest(path)
            self.assertEqual(self.call("RotateImage", path, 1), 0, ext)
            self.assertEqual(digest(path), before, ext)

if __name__ == "__main__":
    unittest.main()
