"""`pip install ./python` into a fresh virtual environment with no package
index, then the installed module called from outside the source tree."""
import os
import re
import subprocess
import sys

from conftest import LIBRARY, ROOT, SAMPLE


def test_pip_installs_the_package_offline_and_it_calls_the_library(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", LUMETTA_LIBRARY=LIBRARY)
    pip = subprocess.run([python, "-m", "pip", "install", os.path.join(ROOT, "python")],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=180)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    script = (
        "import importlib.metadata, lumetta, sys\n"
        "print(lumetta.__file__)\n"
        "print(importlib.metadata.version('lumetta'))\n"
        f"print(lumetta.create_thumbnail({SAMPLE!r}, 'tn ✓.png', 60, 60), lumetta.image_info('tn ✓.png'))\n"
    )
    run = subprocess.run([python, "-c", script], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    where, version, call = run.stdout.splitlines()
    assert where.startswith(str(venv))
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        assert version == re.search(r"project\(Lumetta VERSION (\S+)", f.read()).group(1)
    assert call == "True ImageInfo(width=60, height=40, resolution=96)"
