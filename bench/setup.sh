#!/bin/sh
# Installs the tools the whole-process comparisons run against (not needed
# to build or test the library), the photograph the figures are taken on, and
# the wallpaper and background packages whose images batch_bench.py uses,
# and for web_formats.py: skimage (SSIM), the second readers of WebP, AVIF
# and JPEG XL files (dwebp, avifdec, djxl; cwebp, heif-enc and cjxl stand in
# with --stand-in) and the DejaVu fonts its screenshots are drawn in.
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get install -y --no-install-recommends \
  libvips-tools graphicsmagick imagemagick python3-pil libjpeg-turbo-progs time \
  lomiri-wallpapers-20.04 libbenchmark-dev \
  plasma-workspace-wallpapers gnome-backgrounds mate-backgrounds ukui-wallpapers lomiri-wallpapers-16.04 \
  python3-skimage webp libavif-bin libjxl-tools libheif-examples fonts-dejavu-core
