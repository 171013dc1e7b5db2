// ICO codec (placeholder until the codec lands).
#include "codecs/codecs.h"

namespace lumetta::engine {

const Codec kIcoCodec = {"ico", kFormatICO, 1u, nullptr, nullptr, nullptr, nullptr};

}  // namespace lumetta::engine
