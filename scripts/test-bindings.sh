#!/usr/bin/env bash
# Tests the Python and Node modules and the Dask example against the built
# library (build/ or $LUMETTA_BUILD_DIR): the modules' results against the
# exports called directly, the offline pip install, the packed Node module
# in an application, and the cluster run against the batch command line.
# Then every example of README.md runs as written.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMETTA_BUILD_DIR:-$root/build}
export LUMETTA_LIBRARY="$build/liblumetta.so"
export LUMETTA_CLI="$build/lumetta"
# Debian's interpreter, which has pytest and distributed from packages.txt.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" -m pytest -q -p no:cacheprovider "$root/python/tests"
# The Node module: koffi from the npm registry (its prebuilt binary comes as
# an optional dependency, so no install script needs to run).
(cd "$root/node" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error && node --test test/)
# The README's examples, each as a user runs it (C, C++, Python, Node, shell).
"$python" "$root/scripts/readme_examples.py" "$build"
