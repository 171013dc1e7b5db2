#!/usr/bin/env bash
# Sets everything up, builds, and makes a 120 x 120 thumbnail of the built-in
# sample photograph with the host command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
dir=${LUMETTA_BUILD_DIR:-$root/build}
out=${1:-$dir/sample-thumbnail.jpg}
"$dir/lumetta" CreateThumbnail "$root/samples/sample.jpg" "$out" 120 120
"$dir/lumetta" GetImageInfo "$out"
echo "thumbnail written to $out"
