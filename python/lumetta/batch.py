"""Batches of thumbnails the way the `lumetta thumbnail` command line makes
them: which sources the inputs name, which target each one gets, and the
reason reported for a source that failed.

    jobs, failures = plan(["photos", "extra.png"], "thumbs/%s.jpg", recursive=True)
    for job in jobs:
        reason = thumbnail(job, 128, 128)   # None when written

The rules:
- An input is a file or a folder. A folder gives the regular files directly
  in it, or with recursive=True every regular file below it; entries whose
  name starts with "." are skipped, and folders reached through a symbolic
  link are not entered. Any other input is taken as a file (one that does
  not exist fails when it is processed).
- In the pattern, %s is the source's file name without its extension and %%
  a percent sign; the pattern's extension picks the format.
- A pattern without "/" is taken relative to each source's own folder. With
  a "/" it is taken as given (relative to the current directory), and a file
  found below a folder input with recursive=True keeps its sub-folder path
  under the pattern's folder. Missing folders are created.

Paths are str; bytes inputs are decoded as os.fsdecode does, so file names
that are not UTF-8 keep their bytes (see lumetta's path conversion).
"""
import os
import stat
from typing import List, NamedTuple, Optional, Tuple

from . import create_thumbnail, image_info

DEFAULT_PATTERN = "tn_%s.jpg"
DEFAULT_SIZE = 128
# The target extensions the library writes, compared on their first four
# characters without regard to case (".jpe" stands for ".jpeg", ".tif" for
# ".tiff").
_EXTENSIONS = {".jpg", ".jpe", ".gif", ".png", ".tif", ".bmp"}


class Job(NamedTuple):
    source: str
    target: str


class Failure(NamedTuple):
    path: str
    reason: str


def parse_size(text) -> Tuple[int, int]:
    """"N" (an N x N box) or "WxH" as (width, height); ValueError otherwise."""
    parts = str(text).split("x")
    if len(parts) not in (1, 2) or not all(p.isascii() and p.isdigit() for p in parts):
        raise ValueError(f"bad size {text!r}: expected N or WxH")
    w, h = int(parts[0]), int(parts[-1])
    if not (0 < w < 2**31 and 0 < h < 2**31):
        raise ValueError(f"bad size {text!r}: sides must be from 1 to {2**31 - 1}")
    return w, h


def expand(pattern: str, source: str) -> str:
    """The pattern with %s replaced by the source's name without extension
    and %% by %; ValueError for any other use of %."""
    stem = os.path.splitext(os.path.basename(source))[0]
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
                raise ValueError(f"bad pattern {pattern!r}: % must be followed by s or %")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def check_pattern(pattern: str) -> None:
    """ValueError when the pattern can't be expanded."""
    expand(pattern, "x")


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
    """(source, sub-folder below the input) for the regular files of folder."""
    try:
        with os.scandir(folder) as it:
            entries = sorted(it, key=lambda e: e.name)
    except OSError as e:
        failures.append(Failure(folder, e.strerror or str(e)))
        return
    for entry in entries:
        if _hidden(entry.name):
            continue
        path = os.path.join(folder, entry.name)
        try:
            if recursive and entry.is_dir(follow_symlinks=False):
                yield from _walk(path, recursive, failures, os.path.join(below, entry.name))
            elif entry.is_file():
                yield path, below
        except OSError as e:
            failures.append(Failure(path, e.strerror or str(e)))


def plan(inputs, pattern: str = DEFAULT_PATTERN, recursive: bool = False) -> Tuple[List[Job], List[Failure]]:
    """The jobs the inputs give, in order, and the folders that could not be
    listed. ValueError for a pattern that can't be expanded."""
    check_pattern(pattern)
    jobs: List[Job] = []
    failures: List[Failure] = []
    for item in inputs:
        item = os.fsdecode(os.fspath(item))
        if os.path.isdir(item):
            for source, below in _walk(item, recursive, failures):
                jobs.append(Job(source, _target(pattern, source, below)))
        else:
            jobs.append(Job(item, _target(pattern, item, "")))
    return jobs, failures


def failure_reason(source: str, target: str) -> str:
    """Why a call that read source and wrote target returned 0, as far as
    can be told from outside the call."""
    try:
        st = os.stat(source)
    except OSError as e:
        return e.strerror or str(e)
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    if not os.access(source, os.R_OK):
        return os.strerror(13)  # EACCES
    dot = target.rfind(".")
    if dot <= 0 or target[dot : dot + 4].lower() not in _EXTENSIONS:
        return "unsupported target extension"
    folder = os.path.dirname(target) or "."
    if not os.path.isdir(folder):
        return "missing directory"
    if image_info(source) is None:
        return "not an image"
    if not os.access(folder, os.W_OK):
        return os.strerror(13)
    return "could not write " + target


def thumbnail(job: Job, width: int, height: int) -> Optional[str]:
    """Writes one thumbnail (creating the target's folder when it is
    missing); None when it was written, otherwise the reason."""
    folder = os.path.dirname(job.target)
    if folder:
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as e:
            return f"{folder}: {e.strerror or e}"
    if create_thumbnail(job.source, job.target, width, height):
        return None
    return failure_reason(job.source, job.target)


def thumbnail_all(jobs, width: int, height: int) -> List[Failure]:
    """Writes the thumbnails of a list of jobs one after another; the
    failures, in order."""
    out = []
    for job in jobs:
        reason = thumbnail(Job(*job), width, height)
        if reason is not None:
            out.append(Failure(job[0], reason))
    return out


def message(failure: Failure) -> bytes:
    """The line reported for a failure, as bytes (a file name that is not
    UTF-8 is printed with its own bytes)."""
    return b"lumetta: " + os.fsencode(failure.path) + b": " + failure.reason.encode("utf-8", "surrogateescape") + b"\n"


def summary(written: int, failed: int, seconds: float) -> str:
    return f"{written} written, {failed} failed in {seconds:.1f} s"
