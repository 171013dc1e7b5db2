#!/usr/bin/env bash
# Builds the library and the host tests with ThreadSanitizer (gcc) into
# build-tsan (or $LUMETTA_TSAN_BUILD_DIR) and runs the 16-thread comparison
# there: any data race the sanitizer sees fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${LUMETTA_TSAN_BUILD_DIR:-$root/build-tsan}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETTA_SANITIZE=thread >/dev/null
cmake --build "$dir" -j"${LUMETTA_JOBS:-$(nproc)}" --target lumetta_host
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The sanitizer's shadow layout needs the address-space randomisation of
# older kernels; setarch -R turns it off for the run where the kernel's is
# wider.
run=(env LUMETTA_LIBRARY="$dir/liblumetta.so" LUMETTA_SOURCE_DIR="$root" LUMETTA_TEST_DATA="$root/tests/data"
     "$dir/tests/lumetta_host" --gtest_filter='Threads.*')
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R "${run[@]}"); fi
"${run[@]}"
