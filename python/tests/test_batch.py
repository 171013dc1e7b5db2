"""Batch planning: which sources the inputs give and which target each gets,
the pattern and size syntax, and the reasons reported for failures."""
import os
import shutil
import subprocess

import pytest

import lumetta
from lumetta import batch

from conftest import SAMPLE


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """in/{a.jpg, b.png, .hidden.jpg, notes.tar.gz, A/e.jpg, sub/{c.jpg, .h/d.jpg}, link -> sub}"""
    monkeypatch.chdir(tmp_path)
    for name in ["in/a.jpg", "in/b.png", "in/.hidden.jpg", "in/notes.tar.gz", "in/A/e.jpg", "in/sub/c.jpg",
                 "in/sub/.h/d.jpg"]:
        os.makedirs(os.path.dirname(name), exist_ok=True)
        shutil.copy(SAMPLE, name)
    os.symlink("sub", "in/link")
    return tmp_path


# A folder's files come first, then its sub-folders, each in byte order
# ("A" before "a"); hidden entries and links to folders are left out.
PLAN_CASES = [
        (["in"], "tn_%s.jpg", False,
         [("in/a.jpg", "in/tn_a.jpg"), ("in/b.png", "in/tn_b.jpg"), ("in/notes.tar.gz", "in/tn_notes.tar.jpg")], []),
        (["in/"], "%s.png", True,
         [("in/a.jpg", "in/a.png"), ("in/b.png", "in/b.png"), ("in/notes.tar.gz", "in/notes.tar.png"),
          ("in/A/e.jpg", "in/A/e.png"), ("in/sub/c.jpg", "in/sub/c.png")], []),
        (["in"], "out/%s.png", True,
         [("in/a.jpg", "out/a.png"), ("in/b.png", "out/b.png"), ("in/notes.tar.gz", "out/notes.tar.png"),
          ("in/A/e.jpg", "out/A/e.png"), ("in/sub/c.jpg", "out/sub/c.png")], []),
        (["in/sub", "in/a.jpg"], "out/x/%s-%%.bmp", True,
         [("in/sub/c.jpg", "out/x/c-%.bmp"), ("in/a.jpg", "out/x/a-%.bmp")], []),
        # Files named as inputs are taken as given, hidden ones too.
        (["in/.hidden.jpg", "in/sub/.h/d.jpg", "gone.jpg", "/dev/null"], "t/%s.gif", False,
         [("in/.hidden.jpg", "t/.hidden.gif"), ("in/sub/.h/d.jpg", "t/d.gif")],
         [("gone.jpg", "no such file or folder"), ("/dev/null", "not a regular file")]),
        ([b"in/sub"], "/abs/%s.jpg", False, [("in/sub/c.jpg", "/abs/c.jpg")], []),
        (["in/link"], "tn_%s.jpg", True, [("in/link/c.jpg", "in/link/tn_c.jpg")], []),
        # One target, two sources: the first keeps it.
        (["in/a.jpg", "in/sub", "in/./a.jpg"], "t/%s.png", False, [("in/a.jpg", "t/a.png"), ("in/sub/c.jpg", "t/c.png")],
         [("in/./a.jpg", "its target t/a.png is already the target of in/a.jpg")]),
]


@pytest.mark.parametrize("inputs, pattern, recursive, want, failures", PLAN_CASES)
def test_plan(tree, inputs, pattern, recursive, want, failures):
    jobs, failed = batch.plan(inputs, pattern, recursive)
    assert [tuple(j) for j in jobs] == want
    assert [tuple(f) for f in failed] == failures


# The command line plans its batch with a planner of its own, in C++: run on
# the same cases, it writes the targets this planner gives and reports the
# same inputs as failures. (Its order is the largest source first, which
# the files written don't show; the absolute target is left out.)
@pytest.mark.parametrize("inputs, pattern, recursive, want, failures",
                         [c for c in PLAN_CASES if not c[1].startswith("/")])
def test_command_line_plans_as_plan_does(tree, inputs, pattern, recursive, want, failures):
    cli = os.environ.get("LUMETTA_CLI", os.path.join(os.path.dirname(lumetta.library_path()), "lumetta"))
    before = {os.path.join(d, f) for d, _, fs in os.walk(".", followlinks=False) for f in fs}
    args = [cli, "convert", "-j", "1", "-o", pattern] + (["-r"] if recursive else [])
    run = subprocess.run(args + ["--"] + [os.fsdecode(i) for i in inputs], capture_output=True)
    after = {os.path.join(d, f) for d, _, fs in os.walk(".", followlinks=False) for f in fs}
    written = {os.path.realpath(p) for p in after - before}
    lines = run.stderr.decode().splitlines()
    # A source that is its own target is planned and then refused.
    kept = {os.path.realpath(t) for s, t in want if f"lumetta: {s}: the target would replace the source itself"
            not in lines}
    assert written == kept, run.stderr.decode()
    for source, reason in failures:
        assert f"lumetta: {source}: {reason}" in lines
    assert run.returncode == (1 if failures or len(kept) < len(want) else 0), run.stderr.decode()


def test_a_folder_that_cannot_be_listed_is_a_failure(tree, monkeypatch):
    scandir = os.scandir

    def refuse(path):
        if os.path.basename(path) == "sub":
            raise PermissionError(13, "Permission denied", path)
        return scandir(path)

    monkeypatch.setattr(os, "scandir", refuse)
    jobs, failures = batch.plan(["in", "in/sub"], recursive=True)
    assert [j.source for j in jobs] == ["in/a.jpg", "in/b.png", "in/notes.tar.gz", "in/A/e.jpg"]
    assert failures == [("in/sub", "can't list the folder: Permission denied")] * 2


@pytest.mark.parametrize(
    "text, want",
    [("128", (128, 128)), ("320x200", (320, 200)), ("1x2147483647", (1, 2147483647)),
     ("0", None), ("12x", None), ("x12", None), ("-5", None), ("1x2x3", None), ("١٢", None), ("2147483648", None),
     (" 12", None)],
)
def test_parse_size(text, want):
    if want is None:
        with pytest.raises(ValueError):
            batch.parse_size(text)
    else:
        assert batch.parse_size(text) == want


@pytest.mark.parametrize(
    "pattern, source, want",
    [("tn_%s.jpg", "a/b.c/photo.JPG", "tn_photo.jpg"), ("%s%s.png", ".bashrc", ".bashrc.bashrc.png"),
     ("100%%_%s.jpg", "x.tif", "100%_x.jpg"), ("%s.jpg", "noext", "noext.jpg"), ("%s.jpg", "d/a.", "a.jpg"),
     ("%s.jpg", "..x", "..jpg")],
)
def test_expand(pattern, source, want):
    assert batch.expand(pattern, source) == want


@pytest.mark.parametrize("pattern", ["%d.jpg", "tn%", "%S.jpg", "", "out/", "%s.webm", "%s", "x.jp", "x.jxlx"])
def test_patterns_that_cannot_be_used(pattern):
    with pytest.raises(ValueError):
        batch.check_pattern(pattern)


def test_failure_reasons(tree):
    os.mkfifo("in/fifo.jpg")
    os.makedirs("out")
    with open("in/text.jpg", "w") as f:
        f.write("not an image\n")
    with open("plain", "w") as f:
        f.write("a file where a folder should be\n")
    os.makedirs("out/t.png")
    writable = "(the library writes .jpg/.jpeg, .png, .gif, .tif/.tiff, .bmp, .webp, .avif or .jxl)"
    cases = [
        (("missing.jpg", "out/t.jpg"), "no such file"),
        (("in/sub", "out/t.jpg"), "is a directory"),
        (("in/fifo.jpg", "out/t.jpg"), "not a regular file"),
        (("in/text.jpg", "out/t.jpg"), "not an image in a format the library reads"),
        (("in/a.jpg", "out/t.webm"), "unsupported target extension " + writable),
        (("in/a.jpg", "out/t"), "unsupported target extension " + writable),
        (("in/a.jpg", "out/t.png"), "the target is a directory"),
        (("in/a.jpg", "plain/t.jpg"), "can't create plain: Not a directory"),
        (("in/a.jpg", "in/./a.jpg"), "the target would replace the source itself"),
        (("in/a.jpg", "plain/deeper/t.jpg"), "can't create plain/deeper: Not a directory"),
    ]
    for (source, target), reason in cases:
        assert batch.thumbnail(batch.Job(source, target), 32, 32) == reason, source
    assert os.listdir("out") == ["t.png"]
    assert batch.failure_reason("in/a.jpg", "nowhere/t.jpg") == "no such directory: nowhere"
    assert batch.failure_reason("in/a.jpg", "plain/t.jpg") == "not a directory: plain"


def test_thumbnails_go_into_folders_made_for_them(tree):
    jobs, _ = batch.plan(["in"], "deep/er/%s.png", recursive=True)
    failures = batch.thumbnail_all(jobs + [batch.Job("in/missing.jpg", "deep/m.png")], 40, 30)
    assert failures == [("in/missing.jpg", "no such file")]
    assert [lumetta.image_info(j.target) for j in jobs] == [(40, 26, 96)] * 5
    assert batch.message(batch.Failure(os.fsdecode(b"in/caf\xe9.jpg"), "not an image")) == (
        b"lumetta: in/caf\xe9.jpg: not an image\n"
    )


def test_a_second_run_takes_no_output_of_the_first(tree):
    # Beside the sources (the default pattern), with the files named one by
    # one as a shell's *.jpg gives them, and into a folder among the inputs.
    for inputs, pattern in [(["in"], batch.DEFAULT_PATTERN), (None, batch.DEFAULT_PATTERN),
                            (["in"], "in/thumbs/%s.png")]:
        for _ in range(2):
            names = inputs or sorted(os.path.join("in", n) for n in os.listdir("in") if n.endswith(".jpg"))
            jobs, failures = batch.plan(names, pattern, recursive=True)
            assert failures == []
            assert batch.thumbnail_all(jobs, 16, 16) == []
        assert not [f for _, _, files in os.walk("in") for f in files if f.startswith("tn_tn_")]
    assert "thumbs" not in os.listdir("in/thumbs") and "tn_tn_a.png" not in os.listdir("in/thumbs")
    # A source that is its own target is still a source, and fails.
    jobs, _ = batch.plan(["in/a.jpg", "in/b.png"], "%s.jpg")
    assert [batch.thumbnail(j, 16, 16) for j in jobs] == ["the target would replace the source itself", None]


def test_skip_existing_leaves_the_targets_there(tree):
    jobs, _ = batch.plan(["in"], "out/%s.png")
    os.makedirs("out")
    with open("out/b.png", "wb") as f:
        f.write(b"made before")
    todo, skipped = batch.skip_existing(jobs)
    assert [j.source for j in skipped] == ["in/b.png"]
    assert [j.source for j in todo] == ["in/a.jpg", "in/notes.tar.gz"]
    assert batch.summary(2, 0, 0.25, len(skipped)) == "2 written, 1 skipped, 0 failed in 0.2 s"
    assert batch.summary(2, 1, 1.0) == "2 written, 1 failed in 1.0 s"


@pytest.mark.parametrize(
    "size, box, enlarge, want",
    [
        # The width binds; the height binds (the library sets the width).
        ((1200, 800), (100, 100), False, (100, 67)),
        ((1200, 800), (400, 100), False, (150, 100)),
        # Portraits and squares: the library sets the height.
        ((600, 900), (400, 100), False, (67, 100)),
        ((1000, 1000), (10, 5), False, (5, 5)),
        # The library truncates 99.8 to 99: one more pixel of width gives 100.
        ((1001, 999), (400, 100), False, (101, 100)),
        ((1001, 999), (100, 100), False, (100, 100)),
        # An image inside the box keeps its size, unless it is to grow.
        ((40, 30), (400, 100), False, (400, 100)),
        ((100, 30), (100, 100), False, (100, 30)),
        ((100, 150), (400, 300), True, (200, 300)),
        ((1005, 10), (100, 100), False, (100, 1)),
    ],
)
def test_fit_inside(size, box, enlarge, want):
    assert batch.fit_inside(*size, *box, enlarge) == want


def test_fit_inside_thumbnails_hold_both_sides(tree):
    assert lumetta.create_image("wide.png", 1200, 800) and lumetta.create_image("tall.png", 333, 1000)
    for name, inside, want in [("wide", False, (400, 266)), ("wide", True, (150, 100)), ("tall", True, (33, 100))]:
        assert batch.thumbnail(batch.Job(name + ".png", "t.png"), 400, 100, inside) is None
        assert tuple(lumetta.image_info("t.png"))[:2] == want, name


def test_rows_missing_are_a_warning_or_with_the_option_a_failure(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shutil.copy(SAMPLE, "whole.jpg")
    with open(SAMPLE, "rb") as f:
        data = f.read()
    with open("cut.jpg", "wb") as f:
        f.write(data[: len(data) * 2 // 3])
    if lumetta.diagnose("cut.jpg") is None:
        pytest.skip("the library has no diagnosis")
    jobs = [batch.Job("whole.jpg", "t/whole.png"), batch.Job("cut.jpg", "t/cut.png")]
    out = batch.thumbnail_all(jobs, 32, 32)
    assert [(type(f), f.path) for f in out] == [(batch.RowsMissing, "cut.jpg")]
    assert batch.message(out[0]).startswith(b"lumetta: cut.jpg: warning: ")
    assert sorted(os.listdir("t")) == ["cut.png", "whole.png"]
    out = batch.thumbnail_all([batch.Job(j.source, "strict/" + os.path.basename(j.target)) for j in jobs], 32, 32,
                              fail_on_missing_rows=True)
    assert [(type(f), f.path) for f in out] == [(batch.Failure, "cut.jpg")]
    assert out[0].reason.endswith("(--fail-on-missing-rows: not written)")
    assert os.listdir("strict") == ["whole.png"]
