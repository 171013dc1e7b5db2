#!/usr/bin/env bash
# Cross-compiles Lumetta.dll for 32-bit Windows and runs its host-level tests
# under Wine, plus the check of its export table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${LUMETTA_WIN_BUILD_DIR:-$root/build-windows}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DLUMETTA_WERROR=ON >/dev/null
cmake --build "$dir" -j"${LUMETTA_JOBS:-$(nproc)}"
cd "$dir"
ctest --output-on-failure
