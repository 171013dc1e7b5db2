// What the codecs share among themselves (not seen above this layer).
#pragma once

#include <memory>
#include <new>

#include "codec/codec.h"

namespace lumetta::codec {

// openRows for a codec whose row reader is a Rows: a RowSource with
// Result Open(ByteSource &, args...) that reads what it needs to begin.
template <class Rows, class... Args>
Result OpenRowsOf(ByteSource &src, std::unique_ptr<RowSource> *out, const Args &...args) {
    if (!out) return Code::Unsupported;
    std::unique_ptr<Rows> rows(new (std::nothrow) Rows);
    if (!rows) return Code::NoMemory;
    const Result r = rows->Open(src, args...);
    if (!r.ok()) return r;
    *out = std::move(rows);
    return Code::Ok;
}

// Leaves a header read's notes for the decode of the same file: a Notes
// that fill(Notes &) completes. Without memory for them none are left, and
// the decode reads what it needs again.
template <class Notes, class Fill>
void KeepNotes(ImageInfo *info, Fill fill) {
    info->notes.reset();
    try {
        auto notes = std::make_shared<Notes>();
        fill(*notes);
        info->notes = std::move(notes);
    } catch (const std::bad_alloc &) {
    }
}

// The notes a header read of this codec left, or nullptr.
template <class Notes>
const Notes *NotesOf(const ImageInfo &info) {
    return dynamic_cast<const Notes *>(info.notes.get());
}

// The frame tables of an animated PNG and an animated WebP, from their
// chunks (one frame for a still file of either format).
Result ReadPngFrames(ByteSource &src, const ImageInfo &info, FrameTable *out);
Result ReadWebpFrames(ByteSource &src, const ImageInfo &info, FrameTable *out);
// An animated PNG's frames as they show, and a writer of animated PNGs.
Result OpenPngFrames(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out);
Result StartPngAnimation(int loopCount, std::unique_ptr<AnimationWriter> *out);

}  // namespace lumetta::codec
