// WebP metadata: the ICCP, EXIF and XMP chunks of an extended file, found
// by a walk over the chunk heads (the bitstream is passed over unread), and
// written into a file by libwebpmux, which sets the extended header's flags
// to match.
#include <webp/mux.h>

#include <algorithm>
#include <cstring>

#include "color.h"
#include "file_metadata.h"

namespace lumetta::codec {

using enum Code;

namespace {

uint32_t Le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

Result ReadWebpMetadata(ByteSource &src, Metadata *out) {
    if (!out) return BadHeader;
    *out = Metadata();
    uint8_t head[12];
    size_t got = 0;
    if (!src.ReadAt(0, 12, head, &got)) return Io;
    if (got != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) return BadHeader;
    // The chunks end where the RIFF header says, or where the file does.
    const uint64_t end = std::min<uint64_t>(src.FileSize(), 8 + uint64_t(Le32(head + 4)));
    size_t budget = kMaxKeptMetadataBytes;
    try {
        for (uint64_t pos = 12; pos + 8 <= end;) {
            if (!src.ReadAt(pos, 8, head, &got)) return Io;
            if (got != 8) break;
            const uint64_t length = Le32(head + 4);
            if (length > end - pos - 8) break;  // cut short
            std::vector<uint8_t> *block = std::memcmp(head, "ICCP", 4) == 0   ? &out->icc
                                          : std::memcmp(head, "EXIF", 4) == 0 ? &out->exif
                                          : std::memcmp(head, "XMP ", 4) == 0 ? &out->xmp
                                                                              : nullptr;
            if (block && block->empty() && length <= budget) {
                block->resize(size_t(length));
                if (!src.ReadAt(pos + 8, size_t(length), block->data(), &got)) return Io;
                if (got != length) {
                    block->clear();
                    break;
                }
                budget -= size_t(length);
            }
            pos += 8 + length + (length & 1);
        }
    } catch (const std::bad_alloc &) {
        *out = Metadata();
        return NoMemory;
    }
    // Some writers put JPEG's "Exif\0\0" in front of the TIFF structure;
    // a block without a TIFF header is left out.
    if (!out->exif.empty()) out->exif = ExifFromContainer(out->exif.data(), out->exif.size());
    if (out->icc.size() < 128) out->icc.clear();
    return Ok;
}

Result AddWebpMetadata(const std::vector<uint8_t> &file, const Metadata &m, std::vector<uint8_t> *out) {
    if (!out) return BadHeader;
    // The bitstream's pixels are RGB: a grey or CMYK profile can't describe them.
    const bool icc = DescribesRgb(m.icc.data(), m.icc.size()), exif = m.exif.size() >= 8, xmp = !m.xmp.empty();
    if (!icc && !exif && !xmp) {
        try {
            *out = file;
        } catch (const std::bad_alloc &) {
            return NoMemory;
        }
        return Ok;
    }
    const WebPData in = {file.data(), file.size()};
    WebPMux *mux = WebPMuxCreate(&in, 0);
    if (!mux) return BadHeader;
    auto set = [mux](const char *tag, const std::vector<uint8_t> &bytes) {
        const WebPData chunk = {bytes.data(), bytes.size()};
        return WebPMuxSetChunk(mux, tag, &chunk, 0) == WEBP_MUX_OK;
    };
    bool ok = (!icc || set("ICCP", m.icc)) && (!exif || set("EXIF", m.exif)) && (!xmp || set("XMP ", m.xmp));
    WebPData assembled;
    WebPDataInit(&assembled);
    ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    Result r = ok ? Result(Ok) : Result(NoMemory);
    if (ok) {
        try {
            out->assign(assembled.bytes, assembled.bytes + assembled.size);
        } catch (const std::bad_alloc &) {
            r = NoMemory;
        }
    }
    WebPDataClear(&assembled);
    return r;
}

}  // namespace lumetta::codec
