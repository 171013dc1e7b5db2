// What a codec may include: compiles with the codec library's include folders.
#include "codec/codec.h"
#include "codec/pixels.h"
#include "codecs.h"
#include "missing_rows.h"
