#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan (or $LUMETTA_ASAN_BUILD_DIR) and
# runs it there, the fuzz corpora and crash files included. Any report fails
# the run. The build uses clang, so that CI compiles the tree with both
# compilers (the main build uses gcc) for no extra build; warnings are errors
# here too. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${LUMETTA_ASAN_BUILD_DIR:-$root/build-asan}
jobs=${LUMETTA_JOBS:-$(nproc)}
cc=${LUMETTA_SANITIZE_CC:-clang-14}
cxx=${LUMETTA_SANITIZE_CXX:-clang++-14}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETTA_SANITIZE=address,undefined \
  -DLUMETTA_WERROR=ON -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$dir" -j"$jobs"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leaks inside system libraries that we can't fix (listed with their reason).
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0
cd "$dir"
# The runtime intercepts dlopen, so the dynamic loader takes the runtime for
# the caller and ignores the run path by which the command line finds the
# library it opens by soname: the search path names the build directory.
export LD_LIBRARY_PATH=$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
# The C++ tests carry the sanitizer runtime themselves.
ctest --output-on-failure -j"$jobs" -E '^python\.' "$@"
# Debian's python3 is not instrumented: the runtime (AddressSanitizer's,
# which holds UndefinedBehaviorSanitizer's too) is preloaded so the library
# it loads through ctypes runs checked. The interpreter's own allocations are
# not leak-checked.
preload="$("$cxx" -print-runtime-dir)/libclang_rt.asan-$(uname -m).so"
LD_PRELOAD="$preload" ASAN_OPTIONS=abort_on_error=1:detect_leaks=0 \
  ctest --output-on-failure -j"$jobs" -R '^python\.' --no-tests=ignore "$@"
