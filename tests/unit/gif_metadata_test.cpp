// GIF comment extensions: written by the encoder (whole and from rows),
// read back by exiftool and by the reader wherever they stand; damaged files
// never crash the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "gif_shared.h"
#include "unit/codec_test_util.h"
#include "unit/metadata_blocks.h"

namespace {

using namespace lumetta::test;
using lumetta::codec::EncodeOptions;
using lumetta::codec::kGifCodec;
using lumetta::codec::Metadata;
using lumetta::codec::gif::CollectComments;
using Bytes = std::vector<uint8_t>;

TEST(GifMetadata, CommentsAreWrittenBeforeTheImageAndReadFromAnywhere) {
    Metadata m;
    m.comments = {"short", std::string(600, 'c') + "end", ""};
    EncodeOptions options;
    options.metadata = &m;
    const Surface picture = TestPicture(20, 10, false, 3);
    Bytes whole, streamed;
    ASSERT_EQ(EncodeWith(kGifCodec, picture, 96, 96, options, &whole), Code::Ok);
    lumetta::codec::SurfaceRows rows(picture);
    lumetta::codec::VectorSink sink(&streamed);
    ASSERT_EQ(EncodeRowsWith(kGifCodec, rows, 96, 96, options, sink), Code::Ok);
    EXPECT_TRUE(whole == streamed);

    const std::string seen = Exiftool(whole, ".gif");
    EXPECT_NE(seen.find("Comment: short"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string(600, 'c') + "end"), std::string::npos) << seen;

    // A comment after the image, before the trailer, is read too.
    Bytes later = whole;
    later.insert(later.end() - 1, {0x21, 0xFE, 5, 'l', 'a', 't', 'e', 'r', 0});
    std::vector<std::string> read;
    CollectComments(later.data(), later.size(), &read);
    EXPECT_EQ(read, (std::vector<std::string>{"short", std::string(600, 'c') + "end", "later"}));

    // Read from a file, the walk holds a window of it, not the file: a
    // comment after image data longer than the window is found the same.
    Bytes large;
    ASSERT_EQ(EncodeWith(kGifCodec, TestPicture(300, 300, false, 7), 96, 96, options, &large), Code::Ok);
    ASSERT_GT(large.size(), size_t(64) << 10);
    large.insert(large.end() - 1, {0x21, 0xFE, 5, 'l', 'a', 't', 'e', 'r', 0});
    lumetta::codec::ByteSource source;
    source.OpenMemory(large.data(), large.size());
    Metadata fromFile;
    ASSERT_EQ(lumetta::codec::gif::ReadMetadata(source, &fromFile), Code::Ok);
    EXPECT_EQ(fromFile.comments, read);

    // Every prefix and every byte changed: never out of bounds (ASan).
    for (size_t n = 0; n <= later.size(); ++n) {
        const Bytes cut(later.begin(), later.begin() + long(n));
        CollectComments(cut.data(), cut.size(), &read);
    }
    for (size_t i = 0; i < later.size(); ++i)
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(later[i] ^ 0x80)}) {
            Bytes bent = later;
            bent[i] = v;
            CollectComments(bent.data(), bent.size(), &read);
        }
}

}  // namespace
