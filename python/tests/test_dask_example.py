"""The Dask example on a local cluster of two worker processes: the files it
writes, the failures it reports and its exit status, against the batch
command line (or, where the command line has no batch mode, against one
CreateThumbnail call per source)."""
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import LIBRARY, PHOTO, ROOT, SAMPLE, files_below

EXAMPLE = os.path.join(ROOT, "examples", "dask_thumbnails.py")
CLI = os.environ.get("LUMETTA_CLI", os.path.join(os.path.dirname(LIBRARY), "lumetta"))
ARGS = ["-r", "-s", "96", "photos", "extra.jpg", "missing.jpg"]


def cli_has_batches():
    try:
        return subprocess.run([CLI, "thumbnail", "--help"], capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


def failure_lines(stderr):
    """The failure lines, sorted, and the counts of the summary line (the
    cluster may log warnings of its own among them)."""
    lines = stderr.splitlines()
    (summary,) = [l for l in lines if re.fullmatch(rb"\d+ written, \d+ failed in \d+(\.\d+)? s", l)]
    return sorted(l for l in lines if l.startswith(b"lumetta: ")), summary.split(b" in ")[0]


@pytest.fixture
def photos(tmp_path, monkeypatch, escaped_names):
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
    if escaped_names:
        shutil.copy(PHOTO, b"photos/caf\xe9.jpg")
    return tmp_path


def run_example(pattern):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), LUMETTA_LIBRARY=LIBRARY)
    env.pop("DASK_SCHEDULER_ADDRESS", None)
    return subprocess.run([sys.executable, EXAMPLE, "--workers", "2", "-o", pattern] + ARGS,
                          capture_output=True, env=env, timeout=240)


def test_the_cluster_run_writes_what_the_command_line_writes(photos, direct, escaped_names):
    got = run_example("out/%s.jpg")
    got_failures, got_counts = failure_lines(got.stderr)
    if cli_has_batches():
        want = subprocess.run([CLI, "thumbnail", "-o", "ref/%s.jpg"] + ARGS, capture_output=True, timeout=240)
        want_failures, want_counts = failure_lines(want.stderr)
    else:
        # One CreateThumbnail call per source the batch rules give.
        jobs = [("photos/a.jpg", "a.jpg"), ("photos/fotó.jpg", "fotó.jpg"), ("photos/sub/b.jpg", "sub/b.jpg"),
                ("photos/sub/deeper/c.png", "sub/deeper/c.jpg"), ("extra.jpg", "extra.jpg")]
        if escaped_names:
            jobs.append(("photos/caf\udce9.jpg", "caf\udce9.jpg"))
        for source, target in jobs:
            os.makedirs(os.path.dirname(os.path.join("ref", target)), exist_ok=True)
            assert direct("CreateThumbnail", source, os.path.join("ref", target), 96, 96) == 1, source
        want = subprocess.CompletedProcess([], 1)
        want_failures = [b"lumetta: missing.jpg: No such file or directory",
                         b"lumetta: photos/sub/broken.png: not an image"]
        want_counts = b"%d written, 2 failed" % len(jobs)
    assert got.returncode == want.returncode == 1, got.stderr
    assert got_failures == want_failures
    assert got_counts == want_counts
    out, ref = files_below("out"), files_below("ref")
    assert sorted(out) == sorted(ref)
    assert out == ref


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
    # The first line is the failure of the first file: the run is under way.
    first = run.stderr.readline()
    os.killpg(run.pid, signal.SIGINT)
    rest = run.communicate(timeout=120)[1]
    assert first == b"lumetta: bad.png: not an image\n"
    assert run.returncode == 130, rest
    (summary,) = [l for l in rest.splitlines() if b" written, " in l]
    written = int(summary.split()[0])
    out = os.listdir(tmp_path / "out")
    assert 0 < written < 1500 and len(out) == written
    assert all(name.endswith(".jpg") for name in out)  # no temporary file left behind
