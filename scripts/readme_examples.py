#!/usr/bin/env python3
"""Runs every example of README.md as written, against a built tree.

    readme_examples.py BUILD_DIR [--keep]

The code blocks run in README order in one folder that stands for a user's
checkout with the package installed: `build` is the build tree, `python`,
`node`, `examples` and `samples` those of the repository, `lumetta` is on
PATH, the C and C++ examples find the header and library of a
`cmake --install` into a prefix beside it (PKG_CONFIG_PATH,
CMAKE_PREFIX_PATH and the loader's path name it, as they would an installed
package), and the files the examples read are there (photo.jpg, fotó.jpg,
uploads/, photos/, scans/...). PATH is a Debian user's, so `python3` is
Debian's. HOME is the folder's own (the Python venv goes there); npm keeps
the user's cache.

What a block is, by its language and the HTML comment right before it:
  <!-- example: skip REASON -->  not run (needs root, rebuilds the tree...)
  <!-- example: file PATH -->    written to PATH, to be built or run by a
                                 later block
  <!-- example: run PATH -->     written to PATH and run: python3 for
                                 python, node for js (PATH ending .mjs is
                                 an ES module)
  <!-- example: in DIR -->       a sh block run in DIR
A sh block without a `$ ` line is a script run with bash -e; one with them
is a transcript: each `$ ` command runs, and where lines follow it they
must be its output (stdout and stderr together, a batch's "in 0.6 s"
standing for any time); a command with no lines after it must exit 0;
/path/to/lumetta names the checkout. A
python block without a comment runs as a script. Any other block (c, cpp,
cmake) needs a comment, and a block of text (no language) is not code.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^( *)```(\w*)\s*$")
DIRECTIVE = re.compile(r"<!--\s*example:\s*(skip|file|run|in)\b\s*(.*?)\s*-->")
TIME = re.compile(r" in \d+(\.\d+)? s$")


def blocks(text):
    """(line number, language, directive, argument, code) for each fenced block."""
    lines = text.splitlines()
    out, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, language, start = len(m.group(1)), m.group(2), i
        body = []
        i += 1
        while not FENCE.match(lines[i]):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        previous = next((lines[k] for k in range(start - 1, -1, -1) if lines[k].strip()), "")
        d = DIRECTIVE.search(previous)
        out.append((start + 1, language, d.group(1) if d else None, d.group(2) if d else "", "\n".join(body) + "\n"))
        i += 1
    return out


def fixtures(scene, build):
    """The checkout and the files the examples read."""
    from PIL import Image

    def picture(path, size, mode="RGB"):
        os.makedirs(os.path.dirname(os.path.join(scene, path)) or scene, exist_ok=True)
        w, h = size
        image = Image.new(mode, size)
        image.putdata([((x * 255) // w, (y * 255) // h, 128) + ((255,) if mode == "RGBA" else ())
                       for y in range(h) for x in range(w)])
        image.save(os.path.join(scene, path))

    os.symlink(build, os.path.join(scene, "build"))
    for name in ("node", "examples", "samples"):
        os.symlink(os.path.join(ROOT, name), os.path.join(scene, name))
    # A copy: pip builds the package where it is.
    shutil.copytree(os.path.join(ROOT, "python"), os.path.join(scene, "python"),
                    ignore=shutil.ignore_patterns("__pycache__", "tests"))
    os.makedirs(os.path.join(scene, "bin"))
    os.symlink(os.path.join(build, "lumetta"), os.path.join(scene, "bin", "lumetta"))
    os.makedirs(os.path.join(scene, "home"))
    for path, size in [("photo.jpg", (640, 480)), ("photo.png", (320, 240)), ("fotó.jpg", (400, 600)),
                       ("scan.tif", (300, 400)), ("photos/x.jpg", (500, 300)), ("photos/a/b.png", (300, 500)),
                       ("uploads/one.jpg", (200, 150)), ("uploads/two.png", (150, 200)),
                       ("resize_uploads/uploads/a.jpg", (1280, 960)), ("resize_uploads/uploads/b.png", (960, 1280)),
                       ("resize_uploads/uploads/c.webp", (1000, 1000))] + [
                          (f"scans/page{i}.tif", (200, 280)) for i in (1, 2, 3)]:
        picture(path, size)
    picture("logo.png", (40, 20), "RGBA")
    with open(os.path.join(scene, "uploads", b"caf\xe9.jpg".decode("utf-8", "surrogateescape")), "wb") as f:
        with open(os.path.join(scene, "uploads", "one.jpg"), "rb") as g:
            f.write(g.read())
    with open(os.path.join(scene, "scans", "notes.txt"), "w") as f:
        f.write("not an image\n")


def environment(scene, build):
    prefix = os.path.join(scene, "prefix")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    libdir = next(os.path.join(prefix, d) for d in ("lib/" + sys.implementation._multiarch, "lib")
                  if os.path.exists(os.path.join(prefix, d, "liblumetta.so.1")))
    npm_cache = subprocess.run(["npm", "config", "get", "cache"], capture_output=True, text=True).stdout.strip()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "LUMETTA_", "npm_"))}
    env.update(PATH=os.pathsep.join([os.path.join(scene, "bin"), "/usr/local/bin", "/usr/bin", "/bin"]),
               HOME=os.path.join(scene, "home"), PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"),
               CMAKE_PREFIX_PATH=prefix, LD_LIBRARY_PATH=libdir, npm_config_cache=npm_cache,
               npm_config_audit="false", npm_config_fund="false", npm_config_update_notifier="false",
               PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


def transcript(code, cwd, env):
    """The failures of a transcript's commands, as text."""
    problems = []
    steps = []
    for line in code.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    for command, want in steps:
        run = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=300)
        got = [TIME.sub(" in T s", l) for l in run.stdout.splitlines()]
        if want and got != [TIME.sub(" in T s", l) for l in want]:
            problems.append(f"$ {command}\nwanted:\n" + "\n".join(want) + "\ngot:\n" + run.stdout)
        elif not want and run.returncode != 0:
            problems.append(f"$ {command}\nexit status {run.returncode}:\n{run.stdout}")
    return problems


def main(argv):
    if not argv or argv[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(argv[0])
    scene = tempfile.mkdtemp(prefix="lumetta-readme-")
    failed = 0
    try:
        fixtures(scene, build)
        env = environment(scene, build)
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            examples = blocks(f.read())
        ran = 0
        for line, language, directive, argument, code in examples:
            where = f"README.md:{line}"
            if not language or directive == "skip":
                continue
            if directive in ("file", "run"):
                path = os.path.join(scene, argument)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(code)
            if directive == "file":
                continue
            if language == "sh":
                cwd = os.path.join(scene, argument) if directive == "in" else scene
                code = code.replace("/path/to/lumetta", scene)
                if any(l.startswith("$ ") for l in code.splitlines()):
                    problems = transcript(code, cwd, env)
                else:
                    run = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", code], cwd=cwd, env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
                    problems = [] if run.returncode == 0 else [f"exit status {run.returncode}:\n{run.stdout}"]
            elif language in ("python", "js") and directive in (None, "run"):
                path = os.path.join(scene, argument) if directive == "run" else os.path.join(scene, "example.py")
                if directive is None:
                    if language != "python":
                        problems = [f"a {language} block needs <!-- example: run PATH --> or skip"]
                        print(f"readme_examples: {where}: {problems[0]}", file=sys.stderr)
                        failed += 1
                        continue
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(code)
                # Python blocks run where the README installed the module
                # (the venv), node from the application's folder.
                venv = os.path.join(scene, "home", "venv", "bin", "python")
                program = [(venv if os.path.exists(venv) else "python3") if language == "python" else "node", path]
                run = subprocess.run(program, cwd=scene, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, timeout=300)
                problems = [] if run.returncode == 0 else [f"exit status {run.returncode}:\n{run.stdout}"]
            else:
                problems = [f"a {language} block needs <!-- example: file PATH --> or skip"]
            ran += 1
            for p in problems:
                print(f"readme_examples: {where} ({language}): {p}", file=sys.stderr)
            failed += bool(problems)
        print(f"readme_examples: {ran} examples run, {failed} failed", file=sys.stderr)
    finally:
        if "--keep" in argv:
            print(f"readme_examples: the folder is {scene}", file=sys.stderr)
        else:
            shutil.rmtree(scene, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
