// Declarations of the codecs in the registry, one file each.
#pragma once

#include "engine.h"

namespace lumetta::engine {

extern const Codec kJpegCodec;
extern const Codec kPngCodec;
extern const Codec kGifCodec;
extern const Codec kBmpCodec;
extern const Codec kTiffCodec;
extern const Codec kIcoCodec;
extern const Codec kWebpCodec;
extern const Codec kHeifCodec;

// Bytes a header probe gets at the least (or the whole file when shorter).
inline constexpr size_t kProbeBytes = 64;

}  // namespace lumetta::engine
