#!/usr/bin/env bash
# Cross-compiles Lumetta.dll for 32-bit Windows and runs its host-level tests
# under Wine, the check of its export table, and the comparison of its calls
# with those of the library of this system (built first when it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${LUMETTA_WIN_BUILD_DIR:-$root/build-windows}
native=${LUMETTA_BUILD_DIR:-$root/build}/liblumetta.so
[ -f "$native" ] || "$root/scripts/build.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DLUMETTA_WERROR=ON -DLUMETTA_NATIVE_LIBRARY="$native" >/dev/null
cmake --build "$dir" -j"${LUMETTA_JOBS:-$(nproc)}"
cd "$dir"
ctest --output-on-failure
