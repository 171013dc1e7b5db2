"""The module's types as a user's mypy sees them: paths take str, bytes and
os.PathLike, and a call that passes anything else is flagged."""
import os
import subprocess
import sys

from conftest import ROOT

GOOD = """
import pathlib
import lumetta
from lumetta import strict
ok: bool = lumetta.create_thumbnail("a.jpg", pathlib.Path("b.png"), 64, 64)
ok = lumetta.resize_image(b"a.jpg", "b.jpg", 64, 64, compression=20)
info = lumetta.image_info(pathlib.Path("a.jpg"))
width: int = info.width if info else 0
strict.rotate_image("a.jpg", lumetta.RotateFlip.ROTATE_90)
found = lumetta.diagnose("a.jpg")
"""

BAD = {
    "lumetta.create_thumbnail(None, 42, 64, 64)": 2,
    "lumetta.copy_image('a.jpg', ['b.png'])": 1,
    "lumetta.captcha_image(b'text', 'Sans', 12, 'c.png')": 1,
    "lumetta.strict.read_image('a.jpg', 'b.png', 0, 0, '4', 4)": 1,
}


def mypy(tmp_path, source):
    (tmp_path / "use.py").write_text("import lumetta\n" + source)
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "python"))
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--follow-imports=silent", "use.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)


def test_paths_and_numbers_are_typed_for_mypy(tmp_path):
    good = mypy(tmp_path, GOOD)
    assert good.returncode == 0, good.stdout
    bad = mypy(tmp_path, "\n".join(BAD))
    errors = [line for line in bad.stdout.splitlines() if ": error:" in line]
    assert [sum(f"use.py:{n + 2}:" in e for e in errors) for n in range(len(BAD))] == list(BAD.values()), bad.stdout
