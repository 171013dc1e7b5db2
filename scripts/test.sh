#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: the library on
# this system, the same under the sanitizers, then the 32-bit Windows DLL
# under Wine. $LUMETTA_JOBS sets the number of build and test jobs (default:
# all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
(cd "${LUMETTA_BUILD_DIR:-$root/build}" && ctest --output-on-failure -j"${LUMETTA_JOBS:-$(nproc)}")
# The Debian package, its pkg-config and CMake files, and the tree as a subproject.
"$root/scripts/test-install.sh"
# The same suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
"$root/scripts/test-sanitizers.sh"
# The 16-thread comparison under ThreadSanitizer.
"$root/scripts/test-threads.sh"
# The Python and Node modules and the Dask example.
"$root/scripts/test-bindings.sh"
"$root/scripts/test-windows.sh"
