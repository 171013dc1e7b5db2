// Test files made at test time by a generator script of the source tree
// (tests/data/<set>/make_fixtures.py, run by Debian's python3 with Pillow),
// and small file helpers around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumetta::test {

// Runs the set's generator once per process into a fresh temporary
// directory (removed at exit) and returns that directory; "" when the
// generator failed, with the reason in *error.
std::string GeneratedFixtures(const std::string &set, std::string *error);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> ReadBytes(const std::string &path);

// The lines of DIR/manifest.txt, each split at spaces.
std::vector<std::vector<std::string>> ReadManifest(const std::string &dir);

// Pillow's reading of an image file as 8-bit R, G, B, A rows (first frame);
// empty when Pillow cannot read it, with the reason in *error.
std::vector<uint8_t> PillowRgba(const std::string &path, int *width, int *height, std::string *error);

}  // namespace lumetta::test
