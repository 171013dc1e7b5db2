#!/bin/sh
# Installs the tools the whole-process comparisons run against (not needed
# to build or test the library), the photograph the figures are taken on, and
# the wallpaper and background packages whose images batch_bench.py uses.
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get install -y --no-install-recommends \
  libvips-tools graphicsmagick imagemagick python3-pil libjpeg-turbo-progs time \
  lomiri-wallpapers-20.04 libbenchmark-dev \
  plasma-workspace-wallpapers gnome-backgrounds mate-backgrounds ukui-wallpapers lomiri-wallpapers-16.04
