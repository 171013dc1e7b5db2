#!/usr/bin/env bash
# Packages the build tree (build/ or $LUMETTA_BUILD_DIR, already built) as a
# Debian package and uses it as its users do: unpacked into a temporary root,
# a C host built through pkg-config and a C++ host through find_package(Lumetta)
# run against the unpacked library. Then a project that takes the source tree
# in with add_subdirectory is configured. On CI (as root, CI=true) the
# package is also installed with apt, which proves its dependencies resolve.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${LUMETTA_BUILD_DIR:-$root/build}
jobs=${LUMETTA_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "test-install: $*" >&2; exit 1; }

# The package installs under /usr whatever prefix the tree was configured
# with, its library in the multiarch directory by default.
cmake --build "$dir" -j"$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
[ "$libdir" = "lib/$multiarch" ] || fail "the library directory is $libdir, not lib/$multiarch"
rm -f "$dir"/lumetta_*.deb
# CPack is quiet but for its progress: a warning (from CMake's reading of
# the configuration it writes, say) fails the test.
(cd "$dir" && cpack -G DEB >"$work/cpack.out" 2>&1) || { cat "$work/cpack.out" >&2; fail "cpack failed"; }
! grep -i warning "$work/cpack.out" || fail "cpack warns"
deb=$dir/lumetta_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb"
echo "test-install: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# Debian's package checker finds no error (its warnings stand for the one
# package holding the library and its development files).
if command -v lintian >/dev/null; then
  lintian --no-cfg --fail-on error "$deb" || fail "lintian reports errors"
else
  echo "test-install: lintian not installed, the package lint was not run" >&2
fi

# Every library the engine opens with dlopen (a soname its binary names
# that is not one it links) is a declared dependency.
depends=$(dpkg-deb -f "$deb" Depends)
lib=$dir/$(readlink "$dir/liblumetta.so.1")
linked=$(objdump -p "$lib" | awk '$1 == "NEEDED" || $1 == "SONAME" { print $2 }')
for soname in $(grep -aoE 'lib[a-z0-9_+-]+\.so\.[0-9]+(\.[0-9]+)*' "$lib" | sort -u); do
  grep -qxF "$soname" <<<"$linked" && continue
  owner=$(dpkg-query -S "/usr/$libdir/$soname" 2>/dev/null) || fail "$soname: no installed package provides it"
  owner=${owner%%:*}
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
    fail "$soname ($owner) is opened at run time but not in Depends: $depends"
done

dest=$work/root
dpkg-deb -x "$deb" "$dest"
usr=$dest/usr
[ "$(readlink "$usr/$libdir/liblumetta.so")" = liblumetta.so.1 ] || fail "liblumetta.so link"
[ "$(readlink "$usr/$libdir/liblumetta.so.1")" = "liblumetta.so.$version" ] || fail "liblumetta.so.1 link"
# (Whole outputs are matched: grep -q would stop reading early, and the
# writer's broken pipe fail the pipeline.)
[[ $(objdump -p "$usr/$libdir/liblumetta.so.$version") =~ SONAME\ +liblumetta\.so\.1$'\n' ]] || fail "soname"
for f in include/lumetta.h include/lumetta.def bin/lumetta; do
  [ -f "$usr/$f" ] || fail "$f missing"
done
[ -f "$usr/share/man/man1/lumetta.1.gz" ] || fail "man page missing"
grep -q '^Comment: The Lumetta repository states no licence' "$usr/share/doc/lumetta/copyright" ||
  fail "the copyright file does not say what the repository states"

# C through pkg-config.
pc="env PKG_CONFIG_LIBDIR=$usr/$libdir/pkgconfig pkg-config --define-variable=prefix=$usr lumetta"
[ "$($pc --modversion)" = "$version" ] || fail "lumetta.pc version"
cc -std=c11 -Wall -Werror -o "$work/host_c" "$root/tests/install/host.c" $($pc --cflags) $($pc --libs)
[[ $(objdump -p "$work/host_c") =~ NEEDED\ +liblumetta\.so\.1$'\n' ]] || fail "C host does not need liblumetta.so.1"
mkdir "$work/c" "$work/cpp"
LD_LIBRARY_PATH=$usr/$libdir "$work/host_c" "$work/c" >/dev/null

# The command line finds the library beside its bin directory by itself.
[ "$(env -u LUMETTA_LIBRARY "$usr/bin/lumetta" --version)" = "lumetta $version" ] || fail "lumetta --version"
info=$(env -u LUMETTA_LIBRARY "$usr/bin/lumetta" GetImageInfo "$work/c/blank.png") ||
  fail "the unpacked command line fails: $info"
[ "$info" = "width=31 height=17 resolution=96 result=1" ] || fail "lumetta GetImageInfo: $info"

# C++ through find_package(Lumetta); the host prints the package's version.
cmake -S "$root/tests/install/cmake_host" -B "$work/cmake_host" -G Ninja -DCMAKE_PREFIX_PATH="$usr" >/dev/null
cmake --build "$work/cmake_host" >/dev/null
[ "$(LD_LIBRARY_PATH=$usr/$libdir "$work/cmake_host/host" "$work/cpp")" = "$version" ] ||
  fail "CMake package version"

# The source tree as a subproject: it configures with its tests off, and the
# outer project's target gets the header from Lumetta::lumetta.
cmake -S "$root/tests/install/outer" -B "$work/outer" -G Ninja -DLUMETTA_SOURCE="$root" >/dev/null
grep -q '^LUMETTA_TESTS:BOOL=OFF$' "$work/outer/CMakeCache.txt" || fail "subproject builds its tests"
[[ $(ninja -C "$work/outer" -t commands host) == *"-I$root/include "* ]] || fail "subproject: no include path"
ninja -C "$work/outer" lumetta_version_script >/dev/null

if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
  cc -std=c11 -o "$work/host_system" "$root/tests/install/host.c" $(pkg-config --cflags --libs lumetta)
  mkdir "$work/system"
  "$work/host_system" "$work/system" >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq lumetta >/dev/null
fi
echo "test-install: passed"
