#!/bin/sh
# flat-16000.jxl: a flat 16000 x 16000 picture in 383 bytes, coded at 1/8
# size and stretched back by the decoder (libjxl's resampling). Decoding
# it whole takes libjxl some 4 GB. Made once (its 16000 x 16000 source takes
# a while), with Debian's libjxl-tools and Pillow:
set -e
/usr/bin/python3 -c "from PIL import Image; Image.new('RGB', (16000, 16000), (90, 120, 200)).save('flat.png')"
cjxl flat.png flat-16000.jxl --resampling=8 -d 1 -e 3
rm flat.png
