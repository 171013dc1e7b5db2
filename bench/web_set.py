#!/usr/bin/python3
"""The picture set of bench/web_formats.py: 12 photographs and 8 screenshots,
made the same way on every machine from what Debian's packages hold.

  bench/web_set.py [--work DIR]      (default /tmp/lumetta-bench/web/set)

Photographs: twelve JPEG photographs of lomiri-wallpapers-16.04 and -20.04
in /usr/share/backgrounds (bench/setup.sh installs them), used as they are.
Screenshots: eight 1600 x 1000 PNG pictures of what screens show, drawn with
Pillow in DejaVu fonts (fonts-dejavu-core) from texts Debian installs (the
GPL and Apache licences, a Python module's source), every random choice
from a fixed seed: a text page, a code editor, a terminal, a settings
dialog, a spreadsheet, a chart, a web page with a photograph in it and a
file manager's icon grid. A screenshot is made again only when its file is
missing.
"""
import argparse
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFont

PHOTOS = [
    "Kleiber_by_Lukas_Baubkus.jpg", "Bridge_by_Sander_Klootwijk.jpg", "Dragonfly_by_Bolly.jpg",
    "Picture_0B_by_freespace.jpg", "Picture_1A_by_freespace.jpg", "Wine_by_Jakkub_Mede.jpg",
    "aitzgorri_by_Aitzol_Berasategi.jpg", "friends_by_Aitzol_Berasategi.jpg", "life_by_Aitzol_Berasategi.jpg",
    "picosdeeuropa_by_Aitzol_Berasategi.jpg", "seeding_by_Clements_Engelhardt.jpg",
    "sunset_by_Aitzol_Berasategi.jpg",
]
BACKGROUNDS = "/usr/share/backgrounds"
FONTS = "/usr/share/fonts/truetype/dejavu"
W, H = 1600, 1000


def font(name, size):
    return ImageFont.truetype(os.path.join(FONTS, name + ".ttf"), size)


def text_lines(path, limit=400):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = [line.rstrip("\n").expandtabs(4) for line in f]
    except OSError:
        lines = []
    lines = lines[:limit]
    return lines or ["lorem ipsum dolor sit amet, consectetur adipiscing elit"] * limit


def python_source():
    base = "/usr/lib/python3.11"
    for name in ("textwrap.py", "shlex.py", "fnmatch.py"):
        p = os.path.join(base, name)
        if os.path.exists(p):
            return text_lines(p)
    return text_lines(__file__)


def window(d, box, title, dark=False):
    x0, y0, x1, y1 = box
    d.rectangle(box, fill=(36, 36, 40) if dark else (250, 250, 250), outline=(120, 120, 120))
    d.rectangle((x0, y0, x1, y0 + 34), fill=(54, 54, 60) if dark else (222, 222, 226))
    d.text((x0 + 14, y0 + 8), title, font=font("DejaVuSans-Bold", 15), fill=(230, 230, 230) if dark else (30, 30, 30))
    for i, c in enumerate([(237, 106, 94), (245, 191, 79), (98, 197, 84)]):
        cx = x1 - 22 - 26 * i
        d.ellipse((cx - 7, y0 + 10, cx + 7, y0 + 24), fill=c)


def text_page():
    im = Image.new("RGB", (W, H), (236, 236, 236))
    d = ImageDraw.Draw(im)
    window(d, (60, 30, W - 60, H - 20), "GPL-3 - Document Viewer")
    d.rectangle((260, 80, W - 260, H - 20), fill="white", outline=(200, 200, 200))
    f = font("DejaVuSerif", 17)
    y = 110
    for line in text_lines("/usr/share/common-licenses/GPL-3"):
        if y > H - 50:
            break
        d.text((300, y), line, font=f, fill=(20, 20, 20))
        y += 24
    return im


KEYWORDS = {"def", "class", "return", "import", "from", "if", "else", "elif", "for", "while", "in", "not", "and",
            "or", "is", "None", "True", "False", "try", "except", "with", "as", "lambda", "yield", "raise"}


def code_editor():
    im = Image.new("RGB", (W, H), (30, 30, 34))
    d = ImageDraw.Draw(im)
    window(d, (0, 0, W - 1, H - 1), "textwrap.py - Editor", dark=True)
    d.rectangle((0, 35, 260, H), fill=(40, 40, 46))
    small = font("DejaVuSans", 14)
    names = sorted({w.strip("():,.'\"") + ".py" for line in python_source() for w in line.split() if w.isidentifier()})
    for i, name in enumerate(names[:40]):
        d.text((24, 50 + 22 * i), name, font=small, fill=(180, 180, 190) if i != 7 else (255, 255, 255))
    mono = font("DejaVuSansMono", 15)
    y = 50
    for n, line in enumerate(python_source()):
        if y > H - 24:
            break
        d.text((280, y), "%4d" % (n + 1), font=mono, fill=(100, 100, 110))
        x = 330
        stripped = line.lstrip()
        if stripped.startswith("#"):
            d.text((x, y), line, font=mono, fill=(106, 153, 85))
        else:
            for word in line.replace("(", " ( ").split(" "):
                colour = (86, 156, 214) if word in KEYWORDS else (206, 145, 120) if word[:1] in "'\"" \
                    else (220, 220, 170) if word.endswith(":") else (212, 212, 212)
                d.text((x, y), word, font=mono, fill=colour)
                x += mono.getlength(word + " ")
        y += 20
    return im


def terminal():
    im = Image.new("RGB", (W, H), (16, 16, 16))
    d = ImageDraw.Draw(im)
    window(d, (0, 0, W - 1, H - 1), "user@host: ~", dark=True)
    d.rectangle((1, 35, W - 2, H - 2), fill=(12, 12, 12))
    mono = font("DejaVuSansMono", 16)
    y = 46
    rng = random.Random(3)
    words = sorted({w.strip("():,.'\"").lower() for w in " ".join(text_lines("/usr/share/common-licenses/GPL-3"))
                    .split() if w.strip("():,.'\"").isalpha()})
    d.text((10, y), "$ ls -l --time-style=long-iso", font=mono, fill=(120, 220, 120))
    y += 21
    for _ in range(45):
        if y > H - 30:
            break
        d.text((10, y), "-rw-r--r-- 1 user user %9d 2026-%02d-%02d %02d:%02d" % (
            rng.randrange(100, 10 ** 8), rng.randrange(1, 13), rng.randrange(1, 29), rng.randrange(24),
            rng.randrange(60)), font=mono, fill=(220, 220, 220))
        d.text((560, y), "%s-%s.%s" % (rng.choice(words), rng.choice(words), rng.choice(["txt", "tar.gz", "conf"])),
               font=mono, fill=rng.choice([(120, 180, 250), (230, 200, 90), (220, 220, 220)]))
        y += 21
    d.text((10, y), "$ ", font=mono, fill=(120, 220, 120))
    d.rectangle((34, y + 2, 44, y + 19), fill=(220, 220, 220))
    return im


def settings_dialog():
    im = Image.new("RGB", (W, H), (0, 0, 0))
    # A desktop behind the dialog: a smooth gradient.
    grad = Image.linear_gradient("L").resize((W, H))
    im = Image.merge("RGB", (grad, grad.transpose(Image.FLIP_LEFT_RIGHT), Image.new("L", (W, H), 150)))
    d = ImageDraw.Draw(im)
    box = (200, 100, W - 200, H - 100)
    window(d, box, "Settings")
    d.rectangle((201, 135, 480, H - 101), fill=(240, 240, 242))
    sans = font("DejaVuSans", 16)
    bold = font("DejaVuSans-Bold", 18)
    items = ["Network", "Bluetooth", "Appearance", "Notifications", "Search", "Applications", "Privacy",
             "Online Accounts", "Sharing", "Sound", "Power", "Displays", "Mouse & Touchpad", "Keyboard"]
    for i, name in enumerate(items):
        y = 150 + 42 * i
        if i == 2:
            d.rounded_rectangle((210, y - 6, 470, y + 28), 6, fill=(53, 132, 228))
        d.ellipse((222, y, 242, y + 20), fill=(90, 90, 90) if i != 2 else (255, 255, 255))
        d.text((256, y), name, font=sans, fill=(30, 30, 30) if i != 2 else (255, 255, 255))
    d.text((520, 160), "Appearance", font=bold, fill=(20, 20, 20))
    for j, (label, on) in enumerate([("Dark style", True), ("Show battery percentage", False),
                                     ("Animations", True), ("Large text", False), ("Cursor blinking", True)]):
        y = 220 + 64 * j
        d.rounded_rectangle((520, y, W - 240, y + 52), 8, fill="white", outline=(215, 215, 215))
        d.text((540, y + 15), label, font=sans, fill=(30, 30, 30))
        d.rounded_rectangle((W - 330, y + 13, W - 270, y + 39), 13, fill=(53, 132, 228) if on else (200, 200, 200))
        cx = W - 283 if on else W - 317
        d.ellipse((cx - 11, y + 15, cx + 11, y + 37), fill="white")
    for k, c in enumerate([(53, 132, 228), (46, 194, 126), (229, 165, 10), (224, 27, 36), (145, 65, 172)]):
        d.ellipse((540 + 60 * k, 560, 580 + 60 * k, 600), fill=c, outline=(60, 60, 60) if k == 0 else None, width=3)
    d.rounded_rectangle((W - 420, H - 170, W - 240, H - 126), 6, fill=(53, 132, 228))
    d.text((W - 370, H - 158), "Apply", font=bold, fill="white")
    return im


def spreadsheet():
    im = Image.new("RGB", (W, H), "white")
    d = ImageDraw.Draw(im)
    window(d, (0, 0, W - 1, H - 1), "budget.ods - Spreadsheet")
    sans = font("DejaVuSans", 14)
    rng = random.Random(5)
    cw, rh, x0, y0 = 120, 24, 50, 80
    d.rectangle((0, 35, W, y0), fill=(245, 245, 245))
    for c in range((W - x0) // cw + 1):
        x = x0 + c * cw
        d.rectangle((x, y0, x + cw, y0 + rh), fill=(230, 230, 230), outline=(190, 190, 190))
        d.text((x + cw // 2 - 5, y0 + 4), chr(65 + c % 26), font=sans, fill=(60, 60, 60))
    for r in range(1, (H - y0) // rh):
        y = y0 + r * rh
        d.rectangle((0, y, x0, y + rh), fill=(230, 230, 230), outline=(190, 190, 190))
        d.text((10, y + 4), str(r), font=sans, fill=(60, 60, 60))
        for c in range((W - x0) // cw + 1):
            x = x0 + c * cw
            if r % 7 == 0:
                d.rectangle((x, y, x + cw, y + rh), fill=(221, 235, 247))
            d.rectangle((x, y, x + cw, y + rh), outline=(215, 215, 215))
            value = rng.uniform(-2000, 9000)
            d.text((x + 8, y + 4), "%.2f" % value if c else "Item %d" % r, font=sans,
                   fill=(200, 0, 0) if value < 0 and c else (20, 20, 20))
    return im


def chart():
    im = Image.new("RGB", (W, H), "white")
    d = ImageDraw.Draw(im)
    sans = font("DejaVuSans", 16)
    d.text((120, 40), "Requests per minute, last 24 hours", font=font("DejaVuSans-Bold", 24), fill=(30, 30, 30))
    x0, y0, x1, y1 = 120, 120, W - 80, H - 120
    for i in range(11):
        y = y1 - (y1 - y0) * i // 10
        d.line((x0, y, x1, y), fill=(225, 225, 225))
        d.text((40, y - 10), str(i * 500), font=sans, fill=(90, 90, 90))
    for h in range(25):
        x = x0 + (x1 - x0) * h // 24
        d.text((x - 10, y1 + 12), "%02d" % h, font=sans, fill=(90, 90, 90))
    rng = random.Random(11)
    colours = [(31, 119, 180), (255, 127, 14), (44, 160, 44)]
    for k, c in enumerate(colours):
        level, pts = rng.uniform(0.2, 0.6), []
        for i in range(241):
            level = min(0.95, max(0.05, level + rng.gauss(0, 0.02)))
            pts.append((x0 + (x1 - x0) * i / 240, y1 - (y1 - y0) * level))
        if k == 0:
            d.polygon(pts + [(x1, y1), (x0, y1)], fill=(210, 228, 242))
        d.line(pts, fill=c, width=3, joint="curve")
        d.rectangle((x1 - 300, 130 + 30 * k, x1 - 280, 150 + 30 * k), fill=c)
        d.text((x1 - 270, 130 + 30 * k), ["web", "api", "static"][k], font=sans, fill=(40, 40, 40))
    d.line((x0, y0, x0, y1, x1, y1), fill=(60, 60, 60), width=2)
    # Supersampled drawing, as a browser's anti-aliased canvas shows it.
    big = im.resize((W * 2, H * 2), Image.NEAREST)
    return big.resize((W, H), Image.LANCZOS)


def web_page():
    im = Image.new("RGB", (W, H), "white")
    d = ImageDraw.Draw(im)
    d.rectangle((0, 0, W, 70), fill=(33, 37, 41))
    d.text((40, 20), "Field Notes", font=font("DejaVuSerif-Bold", 26), fill="white")
    for i, item in enumerate(["Home", "Articles", "Photos", "About"]):
        d.text((W - 520 + 120 * i, 25), item, font=font("DejaVuSans", 17), fill=(200, 200, 200))
    with Image.open(os.path.join(BACKGROUNDS, "picosdeeuropa_by_Aitzol_Berasategi.jpg")) as photo:
        photo.draft("RGB", (1100, 700))
        photo = photo.convert("RGB").resize((900, 560), Image.LANCZOS)
    im.paste(photo, (60, 110))
    d.text((60, 690), "Morning light over the ridge, seen from the lower trail.",
           font=font("DejaVuSans-Oblique", 15), fill=(100, 100, 100))
    d.text((60, 730), "A walk above the clouds", font=font("DejaVuSerif-Bold", 30), fill=(20, 20, 20))
    body = font("DejaVuSerif", 16)
    lines = [line for line in text_lines("/usr/share/common-licenses/Apache-2.0", 200) if line.strip()]
    for i, line in enumerate(lines[:9]):
        d.text((60, 780 + 24 * i), line.strip()[:100], font=body, fill=(40, 40, 40))
    d.rectangle((1010, 110, W - 60, H - 40), fill=(248, 249, 250))
    d.text((1030, 130), "Recent posts", font=font("DejaVuSans-Bold", 19), fill=(20, 20, 20))
    for i, line in enumerate(lines[10:40]):
        d.text((1030, 170 + 26 * i), "- " + line.strip()[:42], font=font("DejaVuSans", 14), fill=(13, 110, 253))
    return im


def file_manager():
    im = Image.new("RGB", (W, H), (250, 250, 250))
    d = ImageDraw.Draw(im)
    window(d, (0, 0, W - 1, H - 1), "Pictures - Files")
    d.rectangle((0, 35, 230, H), fill=(235, 235, 238))
    sans = font("DejaVuSans", 14)
    for i, place in enumerate(["Recent", "Starred", "Home", "Desktop", "Documents", "Downloads", "Music",
                               "Pictures", "Videos", "Trash"]):
        d.text((40, 60 + 34 * i), place, font=sans, fill=(40, 40, 40))
    rng = random.Random(7)
    names = PHOTOS + [name + ".png" for name, _ in SCREENSHOTS]
    for k in range(48):
        col, row = k % 8, k // 8
        x, y = 270 + 160 * col, 70 + 150 * row
        if y > H - 140:
            break
        kind = rng.randrange(3)
        if kind == 0:
            d.polygon([(x + 30, y + 10), (x + 90, y + 10), (x + 110, y + 30), (x + 110, y + 100), (x + 30, y + 100)],
                      fill=(255, 255, 255), outline=(150, 150, 150))
            for t in range(5):
                d.line((x + 40, y + 40 + 11 * t, x + 100, y + 40 + 11 * t), fill=(170, 170, 170), width=2)
        elif kind == 1:
            d.rounded_rectangle((x + 20, y + 20, x + 120, y + 100), 6, fill=(98, 160, 234))
            d.rectangle((x + 20, y + 20, x + 60, y + 32), fill=(53, 132, 228))
        else:
            c = tuple(rng.randrange(40, 230) for _ in range(3))
            d.rectangle((x + 20, y + 20, x + 120, y + 100), fill=c, outline=(120, 120, 120))
            d.polygon([(x + 25, y + 95), (x + 60, y + 50), (x + 90, y + 95)], fill=tuple(v // 2 for v in c))
            d.ellipse((x + 85, y + 30, x + 105, y + 50), fill=(250, 220, 120))
        label = names[k % len(names)][:18]
        d.text((x + 70 - sans.getlength(label) / 2, y + 110), label, font=sans, fill=(30, 30, 30))
    return im


SCREENSHOTS = [("text-page", text_page), ("code-editor", code_editor), ("terminal", terminal),
               ("settings-dialog", settings_dialog), ("spreadsheet", spreadsheet), ("chart", chart),
               ("web-page", web_page), ("file-manager", file_manager)]


def make(work):
    """The set's pictures as (kind, name, path), photographs first."""
    os.makedirs(work, exist_ok=True)
    out = []
    for name in PHOTOS:
        path = os.path.join(BACKGROUNDS, name)
        if not os.path.exists(path):
            sys.exit("%s is missing: run bench/setup.sh" % path)
        out.append(("photo", name.split("_by_")[0].lower(), path))
    for name, draw in SCREENSHOTS:
        path = os.path.join(work, name + ".png")
        if not os.path.exists(path):
            draw().save(path + ".part", format="PNG", compress_level=6)
            os.replace(path + ".part", path)
        out.append(("screen", name, path))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", default="/tmp/lumetta-bench/web/set")
    args = parser.parse_args()
    for kind, name, path in make(args.work):
        with Image.open(path) as im:
            print("%-6s %-16s %5d x %-5d %8d bytes  %s" % (kind, name, im.width, im.height, os.path.getsize(path),
                                                            path))


if __name__ == "__main__":
    main()
