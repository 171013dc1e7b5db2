"""The Dask example on a local cluster of two worker processes: the files it
writes, the failures it reports and its exit status, against the batch
command line's."""
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

import lumetta

from conftest import LIBRARY, PHOTO, ROOT, SAMPLE, files_below

EXAMPLE = os.path.join(ROOT, "examples", "dask_thumbnails.py")
CLI = os.environ.get("LUMETTA_CLI", os.path.join(os.path.dirname(LIBRARY), "lumetta"))
ARGS = ["-r", "-s", "96", "photos", "extra.jpg", "missing.jpg"]


def failure_lines(stderr):
    """The failure lines, sorted, and the counts of the summary line (the
    cluster may log warnings of its own among them)."""
    lines = stderr.splitlines()
    (summary,) = [l for l in lines if re.fullmatch(rb"\d+ written, \d+ failed in \d+(\.\d+)? s", l)]
    return sorted(l for l in lines if l.startswith(b"lumetta: ")), summary.split(b" in ")[0]


@pytest.fixture
def photos(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("photos/sub/deeper")
    os.makedirs("photos/.cache")
    for src, name in [(SAMPLE, "photos/a.jpg"), (PHOTO, "photos/fotó.jpg"), (SAMPLE, "photos/.hidden.jpg"),
                      (PHOTO, "photos/.cache/x.jpg"), (PHOTO, "photos/sub/b.jpg"), (SAMPLE, "extra.jpg")]:
        shutil.copy(src, name)
    with open("photos/sub/broken.png", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n cut short")
    subprocess.run([sys.executable, "-c", "import lumetta; assert lumetta.create_image('photos/sub/deeper/c.png', 300, 40)"],
                   check=True, env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")))
    shutil.copy(PHOTO, b"photos/caf\xe9.jpg")  # a name that is not UTF-8
    shutil.copy(PHOTO, "photos/sub/b.png")  # the same target as sub/b.jpg: fails
    with open(SAMPLE, "rb") as f:  # written with grey rows, and a warning
        data = f.read()
    with open("photos/cut.jpg", "wb") as f:
        f.write(data[: len(data) * 2 // 3])
    return tmp_path


def run_example(pattern):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), LUMETTA_LIBRARY=LIBRARY)
    env.pop("DASK_SCHEDULER_ADDRESS", None)
    return subprocess.run([sys.executable, EXAMPLE, "--workers", "2", "-o", pattern] + ARGS,
                          capture_output=True, env=env, timeout=240)


def test_the_cluster_run_writes_what_the_command_line_writes(photos):
    got = run_example("out/%s.jpg")
    os.rename("out", "dask")
    want = subprocess.run([CLI, "thumbnail", "-o", "out/%s.jpg"] + ARGS, capture_output=True, timeout=240)
    assert got.returncode == want.returncode == 1, (got.stderr, want.stderr)
    assert failure_lines(got.stderr) == failure_lines(want.stderr) == (
        [b"lumetta: missing.jpg: no such file or folder",
         b"lumetta: photos/cut.jpg: warning: " + lumetta.diagnose("photos/cut.jpg").text.encode(),
         b"lumetta: photos/sub/b.png: its target out/sub/b.jpg is already the target of photos/sub/b.jpg",
         b"lumetta: photos/sub/broken.png: cut short before its pixel data"],
        b"7 written, 3 failed",
    )
    dask, cli = files_below("dask"), files_below("out")
    assert sorted(dask) == [b"a.jpg", b"caf\xe9.jpg", b"cut.jpg", b"extra.jpg", "fotó.jpg".encode(), b"sub/b.jpg",
                            b"sub/deeper/c.jpg"]
    assert dask == cli


def test_usage_errors_exit_2(tmp_path):
    for args in (["-s", "0", "x.jpg"], ["-o", "%d.jpg", "x.jpg"], []):
        run = subprocess.run([sys.executable, EXAMPLE] + args, capture_output=True, cwd=tmp_path,
                             env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")), timeout=60)
        assert run.returncode == 2, args


def test_ctrl_c_stops_sending_and_counts_what_was_written(tmp_path):
    os.makedirs(tmp_path / "many")
    with open(tmp_path / "bad.png", "wb") as f:
        f.write(b"not an image")
    subprocess.run([sys.executable, "-c", "import lumetta; assert lumetta.create_image('many/0.png', 300, 200)"],
                   check=True, cwd=tmp_path, env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")))
    for i in range(1, 1500):
        os.link(tmp_path / "many" / "0.png", tmp_path / "many" / f"{i}.png")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), LUMETTA_LIBRARY=LIBRARY)
    run = subprocess.Popen(
        [sys.executable, EXAMPLE, "--workers", "2", "--chunk", "1", "-o", "out/%s.jpg", "bad.png", "many"],
        cwd=tmp_path, env=env, stderr=subprocess.PIPE, start_new_session=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # The first failure line is that of the first file: the run is under way.
    first = run.stderr.readline()
    while first and not first.startswith(b"lumetta: "):  # the cluster's own warnings
        first = run.stderr.readline()
    os.killpg(run.pid, signal.SIGINT)
    rest = run.communicate(timeout=120)[1]
    assert first == b"lumetta: bad.png: not an image in a format the library reads\n"
    assert run.returncode == 130, rest
    (summary,) = [l for l in rest.splitlines() if b" written, " in l]
    written = int(summary.split()[0])
    assert rest.splitlines()[-1] == b"lumetta: interrupted; %d files not started" % (1500 - written)
    out = os.listdir(tmp_path / "out")
    assert 0 < written < 1500 and len(out) == written
    assert all(name.endswith(".jpg") for name in out)  # no temporary file left behind


def test_without_distributed_it_says_how_to_install_it(tmp_path):
    (tmp_path / "distributed").mkdir()
    (tmp_path / "distributed" / "__init__.py").write_text("raise ImportError('No module named distributed')\n")
    run = subprocess.run([sys.executable, EXAMPLE, "x.jpg"], capture_output=True, cwd=tmp_path, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python")])))
    assert run.returncode == 2
    assert b"Traceback" not in run.stderr
    assert b"apt install python3-distributed" in run.stderr and b"pip install distributed" in run.stderr
