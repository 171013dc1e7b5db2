// File-system steps of the exported calls, one implementation per operating system.
#pragma once

#include <memory>
#include <string>

#include "graphics/graphics.h"

namespace lumetta::fs {

using WString = std::basic_string<WCHAR>;

// A new file in a target's folder that is to replace the target. It is
// created once, exclusively, and written only through the stream its
// creation gives: nothing reopens it by name, and no link is followed, so
// that swapping its name or any folder on the way for a link during the call
// can't send the bytes anywhere else. Dropped unless committed.
class NewFile {
  public:
    NewFile();
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Creates the file beside `target` (under a short name of its own when
    // the target's name leaves no room for a longer one). False when it
    // can't be made; nothing at the target has been touched then.
    bool Create(const WCHAR *target);
    // The file as a stream for a save, positioned at its start; null before
    // Create succeeded.
    IStream *Stream() const;
    // Completes the file and puts it in the target's place in one rename
    // (an existing target keeps its permission bits, never its set-id bits,
    // and is replaced only when it is a regular file).
    bool Commit();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Removes a file (missing counts as removed).
void Remove(const WCHAR *path);
// True when both name the same existing file.
bool SameFile(const WCHAR *a, const WCHAR *b);
// A random 64-bit value for unique names.
unsigned long long RandomBits();

}  // namespace lumetta::fs
