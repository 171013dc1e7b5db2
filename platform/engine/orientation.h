// Arithmetic on the eight turn-and-mirror codes (RotateFlipType 0..7).
#pragma once

namespace lumetta::engine {

// The RotateFlipType code that turns pixels stored with this EXIF
// orientation upright; 0 for orientations outside 1..8.
int UprightCode(int orientation);

// The one code that does what code `first` followed by code `second` does.
int ComposeRotateFlip(int first, int second);

}  // namespace lumetta::engine
