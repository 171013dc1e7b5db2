// The encoder list's class identifiers, as saving reads them.
#pragma once

#include "engine.h"

namespace lumetta::engine {

// The format a listed encoder's class identifier stands for; false for an
// identifier the list does not hold.
bool FormatForEncoderClsid(const CLSID &clsid, GUID *format);

}  // namespace lumetta::engine
