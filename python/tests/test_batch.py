"""Batch planning: which sources the inputs give and which target each gets,
the pattern and size syntax, and the reasons reported for failures."""
import os
import shutil

import pytest

import lumetta
from lumetta import batch

from conftest import SAMPLE


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """in/{a.jpg, b.png, .hidden.jpg, notes.tar.gz, sub/{c.jpg, .h/d.jpg}, link -> sub}"""
    monkeypatch.chdir(tmp_path)
    for name in ["in/a.jpg", "in/b.png", "in/.hidden.jpg", "in/notes.tar.gz", "in/sub/c.jpg", "in/sub/.h/d.jpg"]:
        os.makedirs(os.path.dirname(name), exist_ok=True)
        shutil.copy(SAMPLE, name)
    os.symlink("sub", "in/link")
    return tmp_path


@pytest.mark.parametrize(
    "inputs, pattern, recursive, want",
    [
        (["in"], "tn_%s.jpg", False,
         [("in/a.jpg", "in/tn_a.jpg"), ("in/b.png", "in/tn_b.jpg"), ("in/notes.tar.gz", "in/tn_notes.tar.jpg")]),
        (["in/"], "%s.png", True,
         [("in/a.jpg", "in/a.png"), ("in/b.png", "in/b.png"), ("in/notes.tar.gz", "in/notes.tar.png"),
          ("in/sub/c.jpg", "in/sub/c.png")]),
        (["in"], "out/%s.png", True,
         [("in/a.jpg", "out/a.png"), ("in/b.png", "out/b.png"), ("in/notes.tar.gz", "out/notes.tar.png"),
          ("in/sub/c.jpg", "out/sub/c.png")]),
        (["in/sub", "in/a.jpg"], "out/x/%s-%%.bmp", True,
         [("in/sub/c.jpg", "out/x/c-%.bmp"), ("in/a.jpg", "out/x/a-%.bmp")]),
        # Explicit files are taken as given, hidden or missing.
        (["in/.hidden.jpg", "in/sub/.h/d.jpg", "gone.jpg"], "t/%s.gif", False,
         [("in/.hidden.jpg", "t/.hidden.gif"), ("in/sub/.h/d.jpg", "t/d.gif"), ("gone.jpg", "t/gone.gif")]),
        ([b"in/sub"], "/abs/%s.jpg", False, [("in/sub/c.jpg", "/abs/c.jpg")]),
        (["in/link"], "tn_%s.jpg", True, [("in/link/c.jpg", "in/link/tn_c.jpg")]),
    ],
)
def test_plan(tree, inputs, pattern, recursive, want):
    jobs, failures = batch.plan(inputs, pattern, recursive)
    assert [tuple(j) for j in jobs] == want
    assert failures == []


def test_a_folder_that_cannot_be_listed_is_a_failure(tree, monkeypatch):
    scandir = os.scandir

    def refuse(path):
        if os.path.basename(path) == "sub":
            raise PermissionError(13, "Permission denied", path)
        return scandir(path)

    monkeypatch.setattr(os, "scandir", refuse)
    jobs, failures = batch.plan(["in", "in/sub"], recursive=True)
    assert [j.source for j in jobs] == ["in/a.jpg", "in/b.png", "in/notes.tar.gz"]
    assert failures == [("in/sub", "Permission denied")] * 2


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
     ("100%%_%s.jpg", "x.tif", "100%_x.jpg"), ("%s.jpg", "noext", "noext.jpg"),
     ("%d.jpg", "x", None), ("tn%", "x", None), ("%S.jpg", "x", None)],
)
def test_expand(pattern, source, want):
    if want is None:
        with pytest.raises(ValueError):
            batch.expand(pattern, source)
    else:
        assert batch.expand(pattern, source) == want


def test_failure_reasons(tree):
    os.mkfifo("in/fifo.jpg")
    os.makedirs("out")
    with open("in/text.jpg", "w") as f:
        f.write("not an image\n")
    cases = [
        (("missing.jpg", "out/t.jpg"), "No such file or directory"),
        (("in/sub", "out/t.jpg"), "not a regular file"),
        (("in/fifo.jpg", "out/t.jpg"), "not a regular file"),
        (("in/a.jpg", "out/t.webp"), "unsupported target extension"),
        (("in/a.jpg", "out/t"), "unsupported target extension"),
        (("in/text.jpg", "out/t.jpg"), "not an image"),
    ]
    for (source, target), reason in cases:
        assert batch.thumbnail(batch.Job(source, target), 32, 32) == reason, source
    assert os.listdir("out") == []
    assert batch.failure_reason("in/a.jpg", "nowhere/t.jpg") == "missing directory"


def test_thumbnails_go_into_folders_made_for_them(tree):
    jobs, _ = batch.plan(["in"], "deep/er/%s.png", recursive=True)
    failures = batch.thumbnail_all(jobs + [batch.Job("in/missing.jpg", "deep/m.png")], 40, 30)
    assert failures == [("in/missing.jpg", "No such file or directory")]
    assert [lumetta.image_info(j.target) for j in jobs] == [(40, 26, 96)] * 4
    assert batch.message(batch.Failure(os.fsdecode(b"in/caf\xe9.jpg"), "not an image")) == (
        b"lumetta: in/caf\xe9.jpg: not an image\n"
    )
