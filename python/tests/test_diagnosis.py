"""Why a call gave False: the library's diagnosis of a source through
lumetta.diagnose, and the strict form's LumettaError, against what the
plain functions and the exports answer."""
import os

import pytest

import lumetta
from lumetta import LumettaError, Reason, strict
from conftest import SAMPLE


@pytest.fixture
def sources(tmp_path):
    with open(SAMPLE, "rb") as f:
        jpeg = f.read()
    files = {
        "whole.jpg": jpeg,
        "cut-in-pixels.jpg": jpeg[: len(jpeg) * 6 // 10],
        "cut-in-header.jpg": jpeg[:300],
        "text.png": b"plain text\n",
        "empty.gif": b"",
    }
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "folder.jpg").mkdir()
    return tmp_path


@pytest.mark.parametrize("name, reason, written", [
    ("whole.jpg", Reason.READS, True),
    ("cut-in-pixels.jpg", Reason.ROWS_MISSING, True),
    ("cut-in-header.jpg", Reason.CUT_SHORT, False),
    ("text.png", Reason.UNKNOWN_FORMAT, False),
    ("empty.gif", Reason.EMPTY, False),
    ("folder.jpg", Reason.DIRECTORY, False),
    ("missing.jpg", Reason.MISSING, False),
])
def test_each_source_is_diagnosed_and_the_strict_call_says_so(name, reason, written, sources):
    source, target = sources / name, sources / "tn.png"
    found = lumetta.diagnose(source)
    assert found.reason is reason and found.text
    assert lumetta.create_thumbnail(source, target, 32, 32) is written
    if written:
        assert strict.create_thumbnail(source, target, 32, 32) is None
        return
    with pytest.raises(LumettaError) as caught:
        strict.create_thumbnail(source, target, 32, 32)
    e = caught.value
    assert (e.function, e.path, e.reason, e.text) == ("CreateThumbnail", source, reason, found.text)
    assert str(e) == f"lumetta: CreateThumbnail: {source}: {found.text}"
    assert isinstance(e, OSError)


def test_a_header_read_diagnosis_leaves_the_pixels_alone(sources):
    assert lumetta.diagnose(sources / "cut-in-pixels.jpg", pixels=False).reason is Reason.READS
    assert lumetta.diagnose(str(sources / "a\0b.jpg")).reason is Reason.BAD_NAME


def test_a_target_to_blame_is_named_without_a_reason_code(sources):
    whole = str(sources / "whole.jpg")
    for target, said in [(sources / "tn.xyz", "unsupported target extension"),
                         (sources / "no" / "tn.png", "no such directory"),
                         (sources / "folder.jpg", "the target is a directory")]:
        with pytest.raises(LumettaError) as caught:
            strict.copy_image(whole, target)
        assert caught.value.path == target and caught.value.reason is None
        assert said in str(caught.value)
    with pytest.raises(LumettaError) as caught:
        strict.write_image(whole, sources / "text.png", 0, 0)
    assert caught.value.path == sources / "text.png" and caught.value.reason is Reason.UNKNOWN_FORMAT
    assert strict.image_info(whole) == lumetta.image_info(whole)
    with pytest.raises(LumettaError):
        strict.image_info(sources / "text.png")
    assert os.path.exists(sources / "tn.png") is False
