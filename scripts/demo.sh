#!/usr/bin/env bash
# Sets everything up, builds, and makes a 120 x 120 thumbnail of the built-in
# sample photograph with the host command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
out=${1:-$root/build/sample-thumbnail.jpg}
"$root/build/lumetta" CreateThumbnail "$root/samples/sample.jpg" "$out" 120 120
"$root/build/lumetta" GetImageInfo "$out"
echo "thumbnail written to $out"
