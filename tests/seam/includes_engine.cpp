// A codec that reaches for the engine: must not compile with the codec
// library's include folders.
#include "engine.h"
