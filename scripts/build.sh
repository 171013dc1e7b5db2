#!/usr/bin/env bash
# Configures and builds into build/ (or $LUMETTA_BUILD_DIR) with warnings as
# errors, on $LUMETTA_JOBS jobs (default: all cores). Extra arguments go to
# the configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${LUMETTA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETTA_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"${LUMETTA_JOBS:-$(nproc)}"
