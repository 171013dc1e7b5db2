// The one table of codecs. Probe order matters only where signatures could
// overlap; each probe checks a magic number.
#include "codecs/codecs.h"

namespace lumetta::engine {

const Codec *const *CodecRegistry() {
    static const Codec *const table[] = {&kJpegCodec, &kPngCodec, &kGifCodec, &kBmpCodec, &kTiffCodec,
                                         &kIcoCodec,  &kWebpCodec, &kHeifCodec, nullptr};
    return table;
}

const Codec *FindDecoder(const uint8_t *head, size_t n) {
    for (const Codec *const *c = CodecRegistry(); *c; ++c)
        if ((*c)->decode && (*c)->probe && (*c)->probe(head, n)) return *c;
    return nullptr;
}

const Codec *FindEncoder(const GUID &format) {
    for (const Codec *const *c = CodecRegistry(); *c; ++c)
        if ((*c)->encode && (*c)->format == format) return *c;
    return nullptr;
}

}  // namespace lumetta::engine
