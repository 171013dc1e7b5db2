"""Batches of thumbnails the way the `lumetta thumbnail` command line makes
them: which sources the inputs name, which target each one gets, and the
reason reported for a source that failed.

    jobs, failures = plan(["photos", "extra.png"], "thumbs/%s.jpg", recursive=True)
    jobs, skipped = skip_existing(jobs)      # for a resumed run
    for job in jobs:
        reason = thumbnail(job, 128, 128)   # None when written, else why not

The rules:
- An input is a file or a folder. A folder gives the regular files directly
  in it, or with recursive=True every regular file below it (a folder's files
  first, then its sub-folders, each in name order); entries whose name starts
  with "." are skipped, and folders reached through a symbolic link are not
  entered. An input that does not exist or is not a regular file fails.
- In the pattern, %s is the source's file name without its extension and %%
  a percent sign; the pattern's extension picks the format.
- A pattern without "/" is taken relative to each source's own folder. With
  a "/" it is taken as given (relative to the current directory), and a file
  found below a folder input with recursive=True keeps its sub-folder path
  under the pattern's folder. Missing folders are created.
- Neither a file the run writes nor one named as the pattern names its
  outputs (tn_*.jpg for the default; in the pattern's folder or below it
  for a pattern with "/") is one of its sources: a second run over the
  same inputs does not make thumbnails of the thumbnails. A pattern that
  is only "%s" and an extension leaves out only the files the run writes.
  A source that is its own target stays a source, and fails.
- Two sources with the same target: the first keeps it, the others fail,
  naming the source that keeps it. A target that is the source itself fails.
- skip_existing() leaves out the jobs whose target is there already, for a
  run that resumes one cut short.
- The box: the library gives the image's longer side (a landscape's width,
  else its height) the box's side and scales the other alike, so the other
  may exceed the box; fit_inside() gives the box that holds both sides.

Paths are str; bytes inputs are decoded as os.fsdecode does, so file names
that are not UTF-8 keep their bytes (see lumetta's path conversion).
"""
import errno
import os
import re
import stat
import struct
from typing import List, NamedTuple, Optional, Tuple

from . import create_thumbnail, image_info
from .diagnosis import WRITABLE as _WRITABLE
from .diagnosis import Reason, diagnose, source_problem, target_problem
from .diagnosis import writable as _writable

DEFAULT_PATTERN = "tn_%s.jpg"
DEFAULT_SIZE = 128


class Job(NamedTuple):
    source: str
    target: str


class Failure(NamedTuple):
    path: str
    reason: str


class RowsMissing(Failure):
    """Not a failure: a file written from a source whose pixel data ends
    early or is damaged (the rows it lacks are grey); reported as a warning."""

    __slots__ = ()


def parse_size(text) -> Tuple[int, int]:
    """"N" (an N x N box) or "WxH" as (width, height); ValueError otherwise."""
    parts = str(text).replace("X", "x").split("x")
    if len(parts) not in (1, 2) or not all(p.isascii() and p.isdigit() for p in parts):
        raise ValueError(f"bad size {text!r}: expected N or WxH")
    w, h = int(parts[0]), int(parts[-1])
    if not (0 < w < 2**31 and 0 < h < 2**31):
        raise ValueError(f"bad size {text!r}: sides must be from 1 to {2**31 - 1}")
    return w, h


def _stem(name: str) -> str:
    """The name without its extension: up to its last ".", unless that dot
    starts the name (".profile" has no extension; "..x" has ".x")."""
    dot = name.rfind(".")
    return name if name in (".", "..") or dot <= 0 else name[:dot]


def expand(pattern: str, source: str) -> str:
    """The pattern with %s replaced by the source's name without extension
    and %% by %; ValueError for any other use of %."""
    stem = _stem(os.path.basename(source))
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "%":
            nxt = pattern[i + 1 : i + 2]
            if nxt == "s":
                out.append(stem)
            elif nxt == "%":
                out.append("%")
            else:
                raise ValueError(f"only %s and %% may follow a '%' in the output pattern: {pattern!r}")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def check_pattern(pattern: str) -> None:
    """ValueError when the pattern can't be used: a % not followed by s or
    %, no file name, or an extension that names no format."""
    expanded = expand(pattern, "x")
    if not pattern or pattern.endswith("/"):
        raise ValueError(f"the output pattern has no file name: {pattern!r}")
    if not _writable(expanded):
        raise ValueError(f"the output pattern's extension picks the format: {_WRITABLE}: {pattern!r}")


def _target(pattern: str, source: str, subfolder: str) -> str:
    name = expand(pattern, source)
    if "/" not in pattern:
        return os.path.join(os.path.dirname(source), name)
    if not subfolder:
        return name
    head, tail = os.path.split(name)
    return os.path.join(head, subfolder, tail)


def _hidden(name: str) -> bool:
    return name.startswith(".")


def _walk(folder: str, recursive: bool, failures: List[Failure], below: str = ""):
    """(source, sub-folder below the input) for the regular files of folder,
    then for those of its sub-folders."""
    try:
        with os.scandir(folder) as it:
            entries = sorted((e for e in it if not _hidden(e.name)), key=lambda e: os.fsencode(e.name))
    except OSError as e:
        failures.append(Failure(folder, "can't list the folder: " + (e.strerror or str(e))))
        return
    folders = []
    for entry in entries:
        try:
            if not entry.is_symlink() and entry.is_dir():
                folders.append(entry)
            elif entry.is_file():
                yield entry.path, below
        except OSError:
            pass
    if recursive:
        for entry in folders:
            yield from _walk(entry.path, recursive, failures, os.path.join(below, entry.name))


def plan(inputs, pattern: str = DEFAULT_PATTERN, recursive: bool = False) -> Tuple[List[Job], List[Failure]]:
    """The jobs the inputs give, in order, and the inputs that give none (a
    missing file, a folder that can't be listed, a second source for one
    target). ValueError for a pattern that can't be used."""
    check_pattern(pattern)
    jobs: List[Job] = []
    failures: List[Failure] = []
    for item in inputs:
        item = os.fsdecode(os.fspath(item))
        try:
            mode = os.stat(item).st_mode
        except (OSError, ValueError):
            failures.append(Failure(item, "no such file or folder"))
            continue
        if stat.S_ISDIR(mode):
            for source, below in _walk(item, recursive, failures):
                jobs.append(Job(source, _target(pattern, source, below)))
        elif not stat.S_ISREG(mode):
            failures.append(Failure(item, "not a regular file"))
        else:
            jobs.append(Job(item, _target(pattern, item, "")))
    # Neither the files this run writes nor those named as the pattern
    # names its outputs are its sources (a source that is its own target is
    # an original, and stays to fail in thumbnail()).
    targets = {_key(job.target) for job in jobs}
    made = _pattern_outputs(pattern)
    jobs = [job for job in jobs
            if _key(job.source) == _key(job.target) or (_key(job.source) not in targets and not made(job.source))]
    kept, seen = [], {}
    for job in jobs:
        key = _key(job.target)
        if key in seen:
            failures.append(Failure(job.source, f"its target {job.target} is already the target of {seen[key]}"))
        else:
            seen[key] = job.source
            kept.append(job)
    return kept, failures


def _pattern_outputs(pattern: str):
    """Whether a path is one the pattern makes: its file name's literal text
    with each %s standing for one or more characters, in the pattern's
    folder or below it (beside any source for a pattern without "/"). A
    pattern that is only "%s" and an extension would take in every file of
    that type, and a folder holding a %s can't be told apart: for those two
    only the files the run writes are left out."""
    folder, name = os.path.split(pattern)
    parts = re.split(r"(%s|%%)", name)
    regex = re.compile("".join(".+" if p == "%s" else re.escape("%" if p == "%%" else p) for p in parts),
                       re.DOTALL)
    if "/" not in pattern:
        if name == "%s" + os.path.splitext(name)[1]:
            return lambda path: False
        return lambda path: regex.fullmatch(os.path.basename(path)) is not None
    if "%" in folder:
        return lambda path: False
    root = os.path.join(_key(folder or "."), "")
    return lambda path: _key(path).startswith(root) and regex.fullmatch(os.path.basename(path)) is not None


def _key(path: str) -> str:
    """One spelling for every way of naming a path from here, without asking
    the file system ("a/./b", "./a/b" and the absolute form are one)."""
    return os.path.normpath(os.path.abspath(path))


def skip_existing(jobs) -> Tuple[List[Job], List[Job]]:
    """The jobs whose target is not there yet, and those whose target is."""
    todo, skipped = [], []
    for job in jobs:
        (skipped if os.path.exists(job.target) else todo).append(job)
    return todo, skipped


def _library_short_side(short_side: int, long_side: int, given: int) -> int:
    """The other side the library computes when it gives the longer side
    `given` pixels: in single precision, truncated."""
    def f32(x):
        return struct.unpack("f", struct.pack("f", x))[0]
    return int(f32(f32(short_side) * f32(f32(given) / f32(long_side))))


def fit_inside(width: int, height: int, box_width: int, box_height: int, enlarge: bool = False) -> Tuple[int, int]:
    """The box to hand create_thumbnail (or, with enlarge=True, resize_image)
    so that a width x height image comes out inside box_width x box_height on
    both sides: the largest such size, the side that doesn't bind rounded to
    the nearest pixel (halves up). The library truncates that side where
    this rounds, so it may come out a pixel smaller; where that would leave
    the binding shorter side a pixel short, the longer side gets one pixel
    more if it still fits. Without enlarge an image that fits keeps its size."""
    if width <= 0 or height <= 0:
        return box_width, box_height
    # A thumbnail smaller than the box both ways is saved at its size as it
    # is; one that meets the box on a side is given its own size as the box.
    if not enlarge and width < box_width and height < box_height:
        return box_width, box_height
    if not enlarge and width <= box_width and height <= box_height:
        return width, height
    if box_width * height <= box_height * width:  # the width binds
        w, h = box_width, max(1, (2 * height * box_width + width) // (2 * width))
    else:
        w, h = max(1, (2 * width * box_height + height) // (2 * height)), box_height
    if width > height:  # the library sets the width
        if (h == box_height and _library_short_side(height, width, w) < h and w < box_width
                and _library_short_side(height, width, w + 1) <= box_height):
            w += 1
    elif (w == box_width and _library_short_side(width, height, h) < w and h < box_height
          and _library_short_side(width, height, h + 1) <= box_width):
        h += 1
    return w, h


def failure_reason(source: str, target: str) -> str:
    """Why a call that read source and wrote target returned False, in the
    words the command line prints after "lumetta: SOURCE: ": the library's
    diagnosis of source when it can't be read (lumetta.diagnose), else what
    keeps target from being written (its extension, its folder), else that
    the files show no reason."""
    found = source_problem(source)
    if found is not None:
        return found.text
    return target_problem(target) or f"could not be written as {target} (the files show no reason)"


_PNG = b"\x89PNG\r\n\x1a\n"
_IEND = b"\0\0\0\0IEND\xaeB`\x82"


def _ends_suspect(source: str) -> bool:
    """Whether a JPEG, PNG or GIF file's bytes do not end as a whole file of
    its format does (its end marker, IEND chunk or trailer): a file cut
    short, or one with bytes after its end. Other formats mark no end."""
    try:
        with open(source, "rb") as f:
            head = f.read(8)
            f.seek(max(0, os.fstat(f.fileno()).st_size - 12))
            tail = f.read(12)
    except OSError:
        return True
    if head.startswith(b"\xff\xd8"):
        return not tail.endswith(b"\xff\xd9")
    if head == _PNG:
        return tail != _IEND
    if head.startswith(b"GIF8"):
        return not tail.endswith(b";")
    return False


def missing_rows(source, always: bool = False) -> Optional[str]:
    """The library's sentence when source's pixel data ends early or is
    damaged (the calls write the rows it lacks grey), else None. Telling
    decodes the source a second time, so without always only JPEG, PNG and
    GIF files whose bytes do not end as a whole file's do are looked at, as
    the command line does after each write. None where the library has no
    diagnosis (Lumetta.dll)."""
    if not always and not _ends_suspect(os.fsdecode(source)):
        return None
    found = diagnose(source, pixels=True)
    return found.text if found is not None and found.reason == Reason.ROWS_MISSING else None


def thumbnail(job: Job, width: int, height: int, inside: bool = False, fail_on_missing_rows: bool = False,
              warnings: Optional[List[Failure]] = None) -> Optional[str]:
    """Writes one thumbnail (creating the target's folder when it is
    missing); None when it was written, otherwise the reason. inside=True
    holds both sides within the box (see fit_inside). A source whose pixel
    data ends early or is damaged is written with grey rows and a
    RowsMissing appended to warnings (when given; see missing_rows), or with
    fail_on_missing_rows is a failure and nothing is written."""
    folder = os.path.dirname(job.target)
    if folder and not os.path.isdir(folder):
        try:
            os.makedirs(folder, exist_ok=True)
        except FileExistsError:  # a file stands where the folder should be
            if not os.path.isdir(folder):
                return f"can't create {folder}: {os.strerror(errno.ENOTDIR)}"
        except OSError as e:
            if not os.path.isdir(folder):
                return f"can't create {folder}: {e.strerror or e}"
    # A pattern such as "%s.jpg" names a JPEG source itself: the original is
    # worth more than its thumbnail.
    try:
        if os.path.samefile(job.source, job.target):
            return "the target would replace the source itself"
    except OSError:
        pass
    if inside:
        info = image_info(job.source)
        if info is not None:
            width, height = fit_inside(info.width, info.height, width, height)
    if fail_on_missing_rows:
        missing = missing_rows(job.source, always=True)
        if missing is not None:
            return missing + " (--fail-on-missing-rows: not written)"
    if create_thumbnail(job.source, job.target, width, height):
        if warnings is not None and not fail_on_missing_rows:
            missing = missing_rows(job.source)
            if missing is not None:
                warnings.append(RowsMissing(job.source, missing))
        return None
    return failure_reason(job.source, job.target)


def thumbnail_all(jobs, width: int, height: int, inside: bool = False,
                  fail_on_missing_rows: bool = False) -> List[Failure]:
    """Writes the thumbnails of a list of jobs one after another; the
    failures, and the warnings (RowsMissing, which count as written), in
    order."""
    out: List[Failure] = []
    for job in jobs:
        reason = thumbnail(Job(*job), width, height, inside, fail_on_missing_rows, out)
        if reason is not None:
            out.append(Failure(job[0], reason))
    return out


def message(failure: Failure) -> bytes:
    """The line reported for a failure or a warning, as bytes (a file name
    that is not UTF-8 is printed with its own bytes)."""
    reason = ("warning: " if isinstance(failure, RowsMissing) else "") + failure.reason
    return b"lumetta: " + os.fsencode(failure.path) + b": " + reason.encode("utf-8", "surrogateescape") + b"\n"


def summary(written: int, failed: int, seconds: float, skipped: int = 0) -> str:
    """The last line of a batch: skipped counts the targets that were there
    already (skip_existing), said only when there are any."""
    return f"{written} written{f', {skipped} skipped' if skipped else ''}, {failed} failed in {seconds:.1f} s"


def interrupted(not_started: int) -> str:
    """The line that follows the summary of an interrupted batch."""
    return f"lumetta: interrupted; {not_started} file{'' if not_started == 1 else 's'} not started"
