#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc) into build-asan (or $LUMETTA_ASAN_BUILD_DIR)
# and runs it there, the fuzz corpora and crash files included. Any report
# fails the run. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${LUMETTA_ASAN_BUILD_DIR:-$root/build-asan}
# gcc's flow analysis sees uninitialised values in the instrumented code of
# libstdc++'s own headers (<regex>, <functional>) that are not there; the
# ordinary build keeps that warning an error.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETTA_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized >/dev/null
cmake --build "$dir" -j"${LUMETTA_JOBS:-$(nproc)}"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leaks inside system libraries that we can't fix (listed with their reason).
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0
cd "$dir"
# The C++ tests carry the sanitizer runtimes themselves.
ctest --output-on-failure -j"${LUMETTA_JOBS:-$(nproc)}" -E '^python\.' "$@"
# Debian's python3 is not instrumented: the runtimes are preloaded so the
# library it loads through ctypes runs checked. The interpreter's own
# allocations are not leak-checked.
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
LD_PRELOAD="$preload" ASAN_OPTIONS=abort_on_error=1:detect_leaks=0 \
  ctest --output-on-failure -j"${LUMETTA_JOBS:-$(nproc)}" -R '^python\.' --no-tests=ignore "$@"
