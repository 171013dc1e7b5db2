// PNG metadata: the eXIf, iCCP and text chunks of a file, read by a walk
// over its chunk heads (the image data is passed over unread), and the
// same chunks written from the model.
//
// Text is kept as UTF-8: tEXt and zTXt hold Latin-1, which is converted;
// iTXt holds UTF-8 with a language tag and a translated keyword. The XMP
// packet is the iTXt keyed "XML:com.adobe.xmp". Compressed text is inflated
// only as far as the budget of kept metadata allows.
#include <zlib.h>
#include <libdeflate.h>

#include <cstring>
#include <string>

#include "color.h"
#include "file_metadata.h"

namespace lumetta::codec {

using enum Code;

namespace {

constexpr uint8_t kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
// Latin-1 text longer than this is written compressed (zTXt).
constexpr size_t kCompressTextFrom = 1024;
// An eXIf block is a TIFF structure addressed by 32-bit offsets; a chunk
// holds at most 2^31 - 1 bytes.
constexpr size_t kMaxChunkData = 0x7FFFFFFFu;

uint32_t Be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool IsType(const uint8_t *type, const char *name) { return std::memcmp(type, name, 4) == 0; }

std::string Latin1ToUtf8(const uint8_t *p, size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
            s.push_back(char(p[i]));
        } else {
            s.push_back(char(0xC0 | (p[i] >> 6)));
            s.push_back(char(0x80 | (p[i] & 0x3F)));
        }
    }
    return s;
}

// Latin-1 bytes of UTF-8 text, false when a character lies beyond U+00FF
// or the text is not UTF-8.
bool Utf8ToLatin1(const std::string &s, std::string *out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        const uint8_t c = uint8_t(s[i]);
        if (c < 0x80) {
            out->push_back(char(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() && (uint8_t(s[i + 1]) & 0xC0) == 0x80) {
            out->push_back(char(((c & 0x03) << 6) | (uint8_t(s[++i]) & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

// Inflates a zlib stream of text into *out, at most `limit` bytes; false
// when the stream is damaged or would make more.
bool InflateText(const uint8_t *d, size_t n, size_t limit, std::string *out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    out->clear();
    uint8_t buf[16384];
    z.next_in = const_cast<Bytef *>(d);
    z.avail_in = uInt(n);
    int r = Z_OK;
    bool ok = true;
    while (r != Z_STREAM_END) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        const size_t made = sizeof buf - z.avail_out;
        if ((r != Z_OK && r != Z_STREAM_END) || made > limit - out->size()) {
            ok = false;
            break;
        }
        try {
            out->append(reinterpret_cast<const char *>(buf), made);
        } catch (...) {
            ok = false;
            break;
        }
        if (r == Z_OK && made == 0 && z.avail_in == 0) {
            ok = false;  // the stream ends early
            break;
        }
    }
    inflateEnd(&z);
    return ok;
}

// What the walk keeps, with the bytes it may still spend.
struct Collector {
    Metadata *out;
    size_t budget = kMaxKeptMetadataBytes;

    bool Spend(size_t n) {
        if (n > budget) return false;
        budget -= n;
        return true;
    }

    void Text(const uint8_t *type, const uint8_t *d, size_t n) {
        const void *nul = std::memchr(d, 0, n < 80 ? n : 80);
        if (!nul) return;
        const size_t keyLength = size_t(static_cast<const uint8_t *>(nul) - d);
        if (keyLength == 0) return;
        const uint8_t *rest = d + keyLength + 1;
        size_t restLength = n - keyLength - 1;
        TextEntry entry;
        entry.keyword = Latin1ToUtf8(d, keyLength);
        if (IsType(type, "tEXt")) {
            if (!Spend(restLength)) return;
            entry.text = Latin1ToUtf8(rest, restLength);
        } else if (IsType(type, "zTXt")) {
            if (restLength < 1 || rest[0] != 0) return;  // method 0, deflate, is the only one
            std::string latin1;
            if (!InflateText(rest + 1, restLength - 1, budget, &latin1) || !Spend(latin1.size())) return;
            entry.text = Latin1ToUtf8(reinterpret_cast<const uint8_t *>(latin1.data()), latin1.size());
        } else {
            // iTXt: compression flag and method, language, NUL, translated
            // keyword, NUL, text.
            if (restLength < 2 || rest[0] > 1 || rest[1] != 0) return;
            const bool compressed = rest[0] == 1;
            rest += 2;
            restLength -= 2;
            const uint8_t *languageEnd = static_cast<const uint8_t *>(std::memchr(rest, 0, restLength));
            if (!languageEnd) return;
            entry.language.assign(reinterpret_cast<const char *>(rest), size_t(languageEnd - rest));
            restLength -= size_t(languageEnd - rest) + 1;
            rest = languageEnd + 1;
            const uint8_t *translatedEnd = static_cast<const uint8_t *>(std::memchr(rest, 0, restLength));
            if (!translatedEnd) return;
            entry.translatedKeyword.assign(reinterpret_cast<const char *>(rest), size_t(translatedEnd - rest));
            restLength -= size_t(translatedEnd - rest) + 1;
            rest = translatedEnd + 1;
            if (compressed) {
                if (!InflateText(rest, restLength, budget, &entry.text) || !Spend(entry.text.size())) return;
            } else {
                if (!Spend(restLength)) return;
                entry.text.assign(reinterpret_cast<const char *>(rest), restLength);
            }
            if (entry.keyword == kXmpKeyword) {
                if (out->xmp.empty()) out->xmp.assign(entry.text.begin(), entry.text.end());
                return;
            }
        }
        // Each entry costs its strings' bookkeeping too, so that a file of
        // millions of tiny chunks is held to the budget as well.
        if (!Spend(sizeof(TextEntry))) return;
        out->texts.push_back(std::move(entry));
    }

    void Chunk(const uint8_t *type, const uint8_t *d, size_t n) {
        if (IsType(type, "eXIf")) {
            // Some writers put JPEG's "Exif\0\0" in front of the TIFF
            // structure; a block without a TIFF header is left out.
            if (out->exif.empty() && Spend(n)) out->exif = ExifFromContainer(d, n);
        } else if (IsType(type, "iCCP")) {
            size_t size = 0;
            std::unique_ptr<uint8_t[]> icc = InflateProfile(d, uint32_t(n), &size);
            if (icc && out->icc.empty() && Spend(size)) out->icc.assign(icc.get(), icc.get() + size);
        } else {
            Text(type, d, n);
        }
    }
};

bool Wanted(const uint8_t *type) {
    return IsType(type, "eXIf") || IsType(type, "iCCP") || IsType(type, "tEXt") || IsType(type, "zTXt") ||
           IsType(type, "iTXt");
}

}  // namespace

Result ReadPngMetadata(ByteSource &src, Metadata *out) {
    if (!out) return BadHeader;
    *out = Metadata();
    uint8_t head[8];
    size_t got = 0;
    if (!src.ReadAt(0, 8, head, &got)) return Io;
    if (got != 8 || std::memcmp(head, kSignature, 8) != 0) return BadHeader;
    const uint64_t size = src.FileSize();
    Collector keep{out};
    std::vector<uint8_t> chunk;
    try {
        for (uint64_t pos = 8; pos + 12 <= size;) {
            if (!src.ReadAt(pos, 8, head, &got)) return Io;
            if (got != 8) break;
            const uint32_t length = Be32(head);
            if (length > kMaxChunkData || size - pos - 12 < length) break;  // a chunk cut short ends the walk
            if (IsType(head + 4, "IEND")) break;
            if (Wanted(head + 4) && length <= keep.budget) {
                // Type, data and CRC, checked before anything is kept.
                chunk.resize(size_t(length) + 8);
                if (!src.ReadAt(pos + 4, chunk.size(), chunk.data(), &got)) return Io;
                if (got == chunk.size() &&
                    libdeflate_crc32(0, chunk.data(), size_t(length) + 4) == Be32(chunk.data() + 4 + length))
                    keep.Chunk(chunk.data(), chunk.data() + 4, length);
            }
            pos += 12 + uint64_t(length);
        }
    } catch (const std::bad_alloc &) {
        *out = Metadata();
        return NoMemory;
    }
    return Ok;
}

namespace {

// A keyword PNG allows: 1 to 79 printable Latin-1 characters, no space at
// either end.
bool Keyword(const std::string &utf8, std::string *latin1) {
    if (!Utf8ToLatin1(utf8, latin1) || latin1->empty() || latin1->size() > 79) return false;
    if (latin1->front() == ' ' || latin1->back() == ' ') return false;
    for (unsigned char c : *latin1)
        if (c < 32 || (c > 126 && c < 161)) return false;
    return true;
}

bool Deflate(const uint8_t *d, size_t n, std::vector<uint8_t> *out, size_t at) {
    uLongf bound = compressBound(uLong(n));
    out->resize(at + bound);
    if (compress2(out->data() + at, &bound, d, uLong(n), 6) != Z_OK) return false;
    out->resize(at + bound);
    return true;
}

void Append(std::vector<uint8_t> *v, const std::string &s, bool nul) {
    v->insert(v->end(), s.begin(), s.end());
    if (nul) v->push_back(0);
}

}  // namespace

bool PutPngMetadata(const Metadata &m, PutPngChunk put, void *context) {
    std::vector<uint8_t> data;
    try {
        // The file's pixels are RGB: a grey or CMYK profile can't describe them.
        if (DescribesRgb(m.icc.data(), m.icc.size()) && m.icc.size() <= kMaxKeptMetadataBytes) {
            static const char kName[] = "ICC profile";
            data.assign(kName, kName + sizeof kName);  // with its NUL
            data.push_back(0);                        // deflate
            if (Deflate(m.icc.data(), m.icc.size(), &data, data.size()) && data.size() <= kMaxChunkData &&
                !put(context, "iCCP", data.data(), data.size()))
                return false;
        }
        if (m.exif.size() >= 8 && m.exif.size() <= kMaxChunkData && !put(context, "eXIf", m.exif.data(), m.exif.size()))
            return false;
        auto putItxt = [&](const std::string &keyword, const TextEntry *entry, const uint8_t *text, size_t n) {
            data.clear();
            Append(&data, keyword, true);
            const bool compress = entry != nullptr && n > kCompressTextFrom;
            data.push_back(compress ? 1 : 0);
            data.push_back(0);
            Append(&data, entry ? entry->language : std::string(), true);
            Append(&data, entry ? entry->translatedKeyword : std::string(), true);
            if (compress) {
                if (!Deflate(text, n, &data, data.size())) return true;  // left out
            } else {
                data.insert(data.end(), text, text + n);
            }
            return data.size() > kMaxChunkData || put(context, "iTXt", data.data(), data.size());
        };
        // The XMP packet stays uncompressed, where readers that scan for it
        // find it.
        if (!m.xmp.empty() && !putItxt(kXmpKeyword, nullptr, m.xmp.data(), m.xmp.size())) return false;
        for (const TextEntry &entry : m.texts) {
            std::string keyword, latin1;
            if (!Keyword(entry.keyword, &keyword) || keyword == kXmpKeyword) continue;
            const auto *text = reinterpret_cast<const uint8_t *>(entry.text.data());
            if (entry.language.empty() && entry.translatedKeyword.empty() && Utf8ToLatin1(entry.text, &latin1)) {
                data.clear();
                Append(&data, keyword, true);
                const auto *bytes = reinterpret_cast<const uint8_t *>(latin1.data());
                if (latin1.size() > kCompressTextFrom) {
                    data.push_back(0);  // deflate
                    if (!Deflate(bytes, latin1.size(), &data, data.size())) continue;
                    if (data.size() <= kMaxChunkData && !put(context, "zTXt", data.data(), data.size())) return false;
                } else {
                    data.insert(data.end(), bytes, bytes + latin1.size());
                    if (!put(context, "tEXt", data.data(), data.size())) return false;
                }
            } else if (!putItxt(keyword, &entry, text, entry.text.size())) {
                return false;
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

}  // namespace lumetta::codec
