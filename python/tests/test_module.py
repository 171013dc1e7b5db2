"""The module against the exports called directly: the same result and the
same files for each case, paths of every kind, bad arguments, threads and
process pools."""
import concurrent.futures
import multiprocessing
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

import lumetta
from conftest import files_below

FUNCTIONS = {
    "CreateThumbnail": lumetta.create_thumbnail,
    "ResizeImage": lumetta.resize_image,
    "CopyImageEx": lumetta.copy_image,
    "RotateImage": lumetta.rotate_image,
    "WriteImage": lumetta.write_image,
    "ReadImage": lumetta.read_image,
    "CreateImage": lumetta.create_image,
    "GetCaptchaImage": lumetta.captcha_image,
}

# (export, arguments): "@name" is the file `name` in the case's folder.
CASES = [
    ("CreateThumbnail", "@sample.jpg", "@tn.jpg", 64, 64),
    ("CreateThumbnail", "@fotó 写真.jpg", "@миниатюра ü.png", 100, 50),
    ("CreateThumbnail", "@clear.png", "@tn.png", 400, 400),
    ("CreateThumbnail", "@sample.jpg", "@tn.xyz", 64, 64),
    ("CreateThumbnail", "@missing.jpg", "@tn.jpg", 64, 64),
    ("CreateThumbnail", "@not-an-image.png", "@tn.jpg", 64, 64),
    ("CreateThumbnail", "@sample.jpg", "@no-such-folder/tn.jpg", 64, 64),
    ("ResizeImage", "@sample.jpg", "@r.jpg", 90, 90, 30),
    ("ResizeImage", "@clear.png", "@r.jpg", 90, 90, -1),
    ("ResizeImage", "@sample.jpg", "@r.png", 90, 90, 150),  # only a JPEG or WebP target refuses it
    ("CreateThumbnail", "@sample.jpg", "@tn.png", 64, 0),  # the longer side takes the box's
    ("CopyImageEx", "@fotó 写真.jpg", "@copy.bmp"),
    ("CopyImageEx", "@sample.jpg", "@copy.TIFF"),
    ("CopyImageEx", "@clear.png", "@copy.gif"),
    ("CopyImageEx", "@sample.jpg", "@sample.jpg"),
    ("RotateImage", "@fotó 写真.jpg", 1),
    ("RotateImage", "@sample.jpg", 7),
    ("WriteImage", "@sample.jpg", "@clear.png", 10, 20, 1),
    ("WriteImage", "@fotó 写真.jpg", "@sample.jpg", -100, -50, 0),
    ("WriteImage", "@sample.jpg", "@missing.png", 0, 0, 0),
    ("ReadImage", "@sample.jpg", "@crop.png", 1100, 700, 200, 150),
    ("CreateImage", "@blank ☃.png", 16, 8),
    ("CreateImage", "@blank.jpg", 16, 8),
    # A lone surrogate outside the range that stands for a byte names no file.
    ("CreateImage", "@bad \ud800.png", 4, 4),
    ("GetCaptchaImage", "Wörter 42", "DejaVu Sans", 24, "@captcha.png"),
    ("GetCaptchaImage", "abc", "No Such Family", 18, "@captcha.jpg"),
]


# Arguments the library refuses whatever the files hold: the module raises
# ValueError before the call.
REFUSED = [
    ("ResizeImage", "@sample.jpg", "@r.jpg", 90, 90, 101),
    ("ResizeImage", "@sample.jpg", "@r.webp", 90, 90, 130),
    ("ResizeImage", "@sample.jpg", "@r.jpg", 0, -5, 30),
    ("CreateThumbnail", "@sample.jpg", "@tn.jpg", -5, -5),
    ("RotateImage", "@sample.jpg", 8),
    ("RotateImage", "@sample.jpg", -1),
    ("ReadImage", "@sample.jpg", "@crop.png", 0, 0, 0, 10),
    ("CreateImage", "@blank.png", 0, 8),
    ("CreateImage", "@blank.png", 8, -1),
    ("GetCaptchaImage", "", "DejaVu Sans", 24, "@captcha.png"),
    ("GetCaptchaImage", "abc", "DejaVu Sans", 0, "@captcha.png"),
]


def resolve(folder, args):
    return [os.path.join(folder, a[1:]) if isinstance(a, str) and a.startswith("@") else a for a in args]


@pytest.fixture
def pair(inputs, tmp_path):
    a, b = tmp_path / "module", tmp_path / "direct"
    shutil.copytree(inputs, a)
    shutil.copytree(inputs, b)
    return str(a), str(b)


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[0]}{c[1:]}")
def test_same_result_and_files_as_the_export(case, pair, direct):
    export, args = case[0], case[1:]
    a, b = pair
    got = FUNCTIONS[export](*resolve(a, args))
    want = direct(export, *resolve(b, args))
    assert got is (want == 1)
    assert files_below(a) == files_below(b)


@pytest.mark.parametrize("case", REFUSED, ids=lambda c: f"{c[0]}{c[1:]}")
def test_arguments_the_export_refuses_raise_value_error(case, pair, direct):
    export, args = case[0], case[1:]
    a, b = pair
    before = files_below(a)
    with pytest.raises(ValueError):
        FUNCTIONS[export](*resolve(a, args))
    with pytest.raises(ValueError):
        getattr(lumetta.strict, FUNCTIONS[export].__name__)(*resolve(a, args))
    assert direct(export, *resolve(b, args)) == 0
    assert files_below(a) == before == files_below(b)


@pytest.mark.parametrize("name", ["sample.jpg", "fotó 写真.jpg", "clear.png", "not-an-image.png", "missing.jpg"])
def test_image_info_matches_the_export(name, inputs, direct):
    ok, values = direct.info(str(inputs / name))
    info = lumetta.image_info(str(inputs / name))
    assert info == (lumetta.ImageInfo(*values) if ok else None)


def test_path_kinds_reach_the_same_file(inputs, tmp_path):
    source = inputs / "fotó 写真.jpg"
    want = lumetta.image_info(str(source))
    assert want == (480, 320, 96)
    for path in (source, os.fsencode(source)):
        assert lumetta.image_info(path) == want
    for i, target in enumerate((tmp_path / "p0.png", os.fsencode(tmp_path / "p1.png"))):
        assert lumetta.create_thumbnail(source, target, 48, 48)
        assert lumetta.image_info(tmp_path / f"p{i}.png") == (48, 32, 96)


@pytest.mark.parametrize("kind", ["str", "bytes", "Path"])
def test_a_file_name_that_is_not_utf8(kind, tmp_path, direct):
    raw = os.fsencode(tmp_path) + b"/caf\xe9 \xff.png"
    path = {"str": os.fsdecode(raw), "bytes": raw, "Path": pathlib.Path(os.fsdecode(raw))}[kind]
    assert lumetta.create_image(path, 12, 10)
    assert os.listdir(os.fsencode(tmp_path)) == [b"caf\xe9 \xff.png"]
    # The name os.listdir gives back reaches the same file, through the
    # module and through the export.
    (listed,) = os.listdir(tmp_path)
    assert lumetta.image_info(os.path.join(tmp_path, listed)) == (12, 10, 96)
    assert direct.info(os.path.join(tmp_path, listed)) == (1, (12, 10, 96))


def test_a_nul_in_a_path_or_text_names_nothing(inputs, tmp_path):
    assert lumetta.create_image(str(tmp_path / "a\0b.png"), 4, 4) is False
    assert lumetta.image_info(str(inputs / "sample.jpg") + "\0ignored") is None
    assert lumetta.captcha_image("a\0b", "DejaVu Sans", 20, str(tmp_path / "c.png")) is False
    assert os.listdir(tmp_path) == ["in"]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: lumetta.create_image(None, 4, 4), TypeError),
        (lambda: lumetta.create_image(42, 4, 4), TypeError),
        (lambda: lumetta.image_info(["a.png"]), TypeError),
        (lambda: lumetta.create_image("a.png", 4.0, 4), TypeError),
        (lambda: lumetta.create_image("a.png", "4", 4), TypeError),
        (lambda: lumetta.create_thumbnail("a.jpg", None, 4, 4), TypeError),
        (lambda: lumetta.captcha_image(b"text", "DejaVu Sans", 20, "c.png"), TypeError),
        (lambda: lumetta.captcha_image("text", None, 20, "c.png"), TypeError),
        (lambda: lumetta.create_image("a.png", 2**31, 4), OverflowError),
        (lambda: lumetta.resize_image("a.jpg", "b.jpg", 4, 4, -(2**31) - 1), OverflowError),
    ],
)
def test_bad_arguments_raise_before_any_call(call, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        call()
    assert os.listdir(tmp_path) == []


def test_threads_give_the_files_one_call_gives(inputs, tmp_path):
    source = str(inputs / "sample.jpg")
    assert lumetta.create_thumbnail(source, str(tmp_path / "one.jpg"), 96, 96)
    want = (tmp_path / "one.jpg").read_bytes()
    start = threading.Barrier(8)

    def work(n):
        start.wait()
        return [lumetta.create_thumbnail(source, str(tmp_path / f"t{n}-{i}.jpg"), 96, 96) for i in range(6)]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(8)))
    assert results == [[True] * 6] * 8
    assert all((tmp_path / f"t{n}-{i}.jpg").read_bytes() == want for n in range(8) for i in range(6))


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_process_pools_call_the_module_functions(method, inputs, tmp_path):
    source = str(inputs / "sample.jpg")
    targets = [str(tmp_path / f"p{i}.png") for i in range(6)] + [str(tmp_path / "bad.xyz")]
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        written = list(pool.map(lumetta.create_thumbnail, [source] * 7, targets, [50] * 7, [50] * 7))
        infos = list(pool.map(lumetta.image_info, targets))
    assert written == [True] * 6 + [False]
    assert infos == [(50, 33, 96)] * 6 + [None]


def test_the_library_is_looked_for_beside_the_module_then_by_variable_or_installed(monkeypatch):
    from lumetta import _native

    here = os.path.dirname(_native.__file__)
    beside = [os.path.join(here, "liblumetta.so.1"), os.path.join(here, "liblumetta.so")]
    monkeypatch.setenv("LUMETTA_LIBRARY", "/opt/x/liblumetta.so")
    assert _native.candidates() == beside + ["/opt/x/liblumetta.so"]
    monkeypatch.delenv("LUMETTA_LIBRARY")
    assert _native.candidates() == beside + ["liblumetta.so.1"]


@pytest.mark.parametrize("named, said", [("nowhere.so", "LUMETTA_LIBRARY names no file"),
                                         (".", "LUMETTA_LIBRARY names no file"),
                                         ("text.so", "LUMETTA_LIBRARY")])
def test_a_library_variable_that_names_no_library_is_an_error(named, said, tmp_path):
    (tmp_path / "text.so").write_text("not a library")
    env = dict(os.environ, LUMETTA_LIBRARY=str(tmp_path / named),
               PYTHONPATH=os.path.dirname(os.path.dirname(lumetta.__file__)))
    run = subprocess.run(
        [sys.executable, "-c", "import lumetta; lumetta.image_info('x.png')"],
        env=env, capture_output=True, text=True, cwd=tmp_path,
    )
    assert run.returncode == 1
    assert said in run.stderr and str(tmp_path / named) in run.stderr, run.stderr
