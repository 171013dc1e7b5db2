// What every exported function runs in: graphics start-up and
// shut-down, the choice of an encoder from the target's extension, and the
// step that replaces a target with a freshly written file.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "graphics/graphics.h"

namespace lumetta::frame {

using namespace lumetta::gfx;

// Starts the graphics library for one call and shuts it down on every path
// that leaves the call.
class GraphicsScope {
  public:
    GraphicsScope();
    ~GraphicsScope();
    GraphicsScope(const GraphicsScope &) = delete;
    GraphicsScope &operator=(const GraphicsScope &) = delete;

  private:
    ULONG_PTR token_ = 0;
    bool started_ = false;
};

// The MIME type that the path's extension names (frame/extensions.h), or
// nullptr.
const WCHAR *MimeTypeForPath(const WCHAR *path);

// Index of the encoder for the path's extension in the graphics library's
// encoder list, with its class identifier written to encoderOut; -1 when the
// path names no supported format or no encoder is listed for it.
int32_t FindEncoderForPath(const WCHAR *path, CLSID *encoderOut);

// What a failed write leaves at the target.
enum class OnFailure {
    RemoveTarget,  // the writer replaces its target: nothing is left there
    KeepTarget,    // the target (the caller's original, or an existing file) stays as it was
};

// Saves `image` with the encoder to a new file in `target`'s folder, made
// once and written through the stream it was made with, then, once the
// encoder has finished without error, replaces `target` with it in one
// rename (a replaced file keeps its permission bits). No link is followed
// and nothing is reopened by name, so no other file can be written in its
// place. The images listed in releaseFirst are released after the save and
// before the replace, since the system may hold their files open. Returns
// true when the target now holds the new file; on failure no temporary file
// is left and the target is treated as onFailure says (a new file that
// can't be made at all leaves the target as it was).
bool ReplaceTarget(const WCHAR *target, GpImage *image, const CLSID &encoder,
                   const EncoderParameters *parameters, OnFailure onFailure,
                   std::initializer_list<ImageRef *> releaseFirst = {});

// As ReplaceTarget, with the new file written by `write` (given the stream
// of the new file), which returns true once it is complete.
bool ReplaceTargetWith(const WCHAR *target, const std::function<bool(IStream *file)> &write, OnFailure onFailure,
                       std::initializer_list<ImageRef *> releaseFirst = {});

// True when both paths name the same existing file.
bool SameFile(const WCHAR *a, const WCHAR *b);

}  // namespace lumetta::frame
