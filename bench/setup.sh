#!/bin/sh
# Installs the tools the whole-process comparisons run against (not needed
# to build or test the library) and the photograph the figures are taken on.
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get install -y --no-install-recommends \
  libvips-tools graphicsmagick imagemagick python3-pil libjpeg-turbo-progs time \
  lomiri-wallpapers-20.04 libbenchmark-dev
