// The encoder list's class identifiers, shared by the list and by saving.
#pragma once

#include "engine.h"

namespace lumetta::engine {

// The class identifier of the listed encoder for a format; false for a
// format the list does not name.
bool EncoderClsidForFormat(const GUID &format, CLSID *clsid);
// The format a listed encoder's class identifier stands for; false for an
// identifier the list does not hold.
bool FormatForEncoderClsid(const CLSID &clsid, GUID *format);

}  // namespace lumetta::engine
