"""Images of several frames or pages through the shared library: RotateImage
turns every frame of an animation (what each frame shows, its delay and the
loop count kept), and every rewrite that can't keep all frames or pages
leaves the file byte for byte. Pillow writes the animations and reads what
comes back."""
import hashlib
import os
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

    def test_rotation_turns_every_frame_and_keeps_delays_and_loop(self):
        for code in range(8):
            for loop in (0, 3):
                source = self.animation("anim.gif", loop=loop)
                before, delays, was_loop = shown_frames(source)
                self.assertEqual(len(before), 4)
                self.assertEqual(self.call("RotateImage", source, code), 1, code)
                after, new_delays, new_loop = shown_frames(source)
                self.assertEqual(len(after), len(before), code)
                self.assertEqual(new_delays, delays, code)
                self.assertEqual(new_loop, was_loop, code)
                for i, (a, b) in enumerate(zip(after, before)):
                    for t in TURNS[code]:
                        b = b.transpose(t)
                    self.assertEqual(a.size, b.size, (code, i))
                    self.assertEqual(list(a.getdata()), list(b.getdata()), (code, i))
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
        overlay = self.path("over.png")
        Image.new("RGB", (4, 4), (9, 9, 9)).save(overlay)
        for path in (pages, animation):
            before = digest(path)
            self.assertEqual(self.call("WriteImage", path, overlay, 1, 1, 1), 0, path)
            self.assertEqual(digest(path), before, path)
            self.assertEqual(self.info(path), (1, 20, 10) if path == pages else (1, 23, 14))
        # Pages of a document are not turned one by one here: the file stays.
        before = digest(pages)
        self.assertEqual(self.call("RotateImage", pages, 1), 0)
        self.assertEqual(digest(pages), before)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

    def test_animated_png_and_webp_are_kept_whole_whatever_their_name(self):
        """An animated PNG (its default image one of the frames, or not) and
        an animated WebP, stored under any image name: a rewrite that can't
        carry every frame gives 0 and leaves the file as it was."""
        rgb = self.animation("anim.gif", size=(17, 11))
        frames = [f.convert("RGBA") for f in shown_frames(rgb)[0]]
        overlay = self.path("over.png")
        Image.new("RGB", (4, 4), (9, 9, 9)).save(overlay)

        def apng(path, default_is_frame=True):
            shown = frames if default_is_frame else [Image.new("RGBA", (17, 11), (5, 5, 5, 255))] + frames
            shown[0].save(path, format="PNG", save_all=True, append_images=shown[1:], duration=80, loop=2,
                          disposal=1, default_image=not default_is_frame)

        def webp(path):
            frames[0].save(path, format="WEBP", save_all=True, append_images=frames[1:], duration=[80, 120, 30, 250],
                           loop=0, lossless=True)

        cases = [(make, name) for make in (apng, lambda p: apng(p, False), webp)
                 for name in ("a.png", "a.jpg", "a.gif", "a.tif", "a.bmp")]
        for make, name in cases:
            path = self.path(name)
            make(path)
            with Image.open(path) as im:
                self.assertGreater(im.n_frames, 1, name)
            for call in (("RotateImage", path, 1), ("WriteImage", path, overlay, 1, 1, 1)):
                before = digest(path)
                self.assertEqual(self.call(*call), 0, (name, call[0]))
                self.assertEqual(digest(path), before, (name, call[0]))
            os.remove(path)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])

        # A still picture of either format is rewritten as before.
        for name, fmt in (("still.png", "PNG"), ("still.gif", "WEBP")):
            path = self.path(name)
            frames[1].save(path, format=fmt, lossless=True)
            self.assertEqual(self.call("RotateImage", path, 1), 1, name)
            self.assertEqual(self.info(path), (1, 11, 17), name)

    def test_more_frames_than_the_limit_keep_the_file(self):
        frames = []
        for k in range(1025):
            im = Image.new("P", (2, 1), 0)
            im.putpalette([0, 0, 0, 255, 255, 255] + [0] * 762)
            im.putdata([k % 2, 1 - k % 2])
            frames.append(im)
        path = self.path("many.gif")
        frames[0].save(path, save_all=True, append_images=frames[1:], duration=10, optimize=False)
        with Image.open(path) as im:
            self.assertEqual(im.n_frames, 1025)
        before = digest(path)
        self.assertEqual(self.call("RotateImage", path, 2), 0)
        self.assertEqual(digest(path), before)
        self.assertEqual(self.info(path), (1, 2, 1))

        # Two frames on a canvas past the limit for animations.
        big = self.path("big.gif")
        frames = [Image.new("P", (5000, 4000), k) for k in (1, 2)]
        frames[0].save(big, save_all=True, append_images=frames[1:], duration=50)
        before = digest(big)
        self.assertEqual(self.call("RotateImage", big, 1), 0)
        self.assertEqual(digest(big), before)


if __name__ == "__main__":
    unittest.main()
