// Frames and pages of the flat interface: an animation's frames lie in the
// time dimension, a document's pages (and the one frame of any other image)
// in the page dimension. The frames are counted from the file without
// decoding them, within kMaxFrames and kMaxFramePixels; selecting a frame
// decodes it as it shows. An animation's frame delays and loop count are
// its property items.
#include <cstring>
#include <new>
#include <vector>

#include "objects.h"
#include "orientation.h"

namespace lumetta::engine {

using namespace Gdiplus;

namespace {

bool IsAnimation(const ImageObject &image) { return image.decoder && image.decoder->Can().animation; }

GUID DimensionOf(const ImageObject &image) { return IsAnimation(image) ? FrameDimensionTime : FrameDimensionPage; }

// Selects a page of a document: the first as the file's header read it,
// any other whole from its own directory, with its own size and
// resolution, turned upright.
Status SelectPage(ImageObject *object, int index) {
    if (!object->pageSelected) {
        object->firstDpiX = object->dpiX;
        object->firstDpiY = object->dpiY;
    }
    if (index == 0) {
        object->dpiX = object->firstDpiX;
        object->dpiY = object->firstDpiY;
        object->pageSelected = false;
        Surface *pixels = nullptr;
        return ImagePixelsFull(object, &pixels);
    }
    if (!object->HoldsFile()) return WrongState;
    ImageInfo info;
    int compression = 0;
    Surface page;
    // Pages are written by a writer of documents, which carries no profile.
    object->decoder->KeepColours(false);
    const codec::Result decoded = object->decoder->DecodePage(index, &info, &compression, &page);
    if (!decoded.delivered()) return StatusOf(decoded);
    if (page.width != info.width || page.height != info.height) return GenericError;
    const Status turned = RotateFlipSurface(page, UprightCode(info.orientation));
    if (turned != Ok) return turned;
    object->pageSelected = true;
    object->pageInfo = info;
    object->dpiX = info.dpiX;
    object->dpiY = info.dpiY;
    object->TakeWhole(std::move(page));
    object->profile.clear();
    return Ok;
}

}  // namespace

Status ImageFrames(ImageObject *image, const FrameTable **out) {
    *out = nullptr;
    if (!image->framesRead) {
        image->framesRead = true;
        image->frames = FrameTable();
        if (image->decoder && image->decoder->Can().frames) {
            if (!image->HoldsFile()) {
                image->framesStatus = WrongState;
            } else {
                image->framesStatus = StatusOf(image->decoder->ReadFrames(&image->frames));
                const uint64_t canvas = uint64_t(image->Info().width) * uint64_t(image->Info().height);
                if (image->framesStatus == Ok &&
                    (image->frames.count < 1 || image->frames.count > kMaxFrames ||
                     (image->frames.count > 1 && canvas > kMaxFrameCanvas)))
                    image->framesStatus = StatusOf(codec::Code::TooLarge);
            }
        }
    }
    if (image->framesStatus != Ok) return image->framesStatus;
    *out = &image->frames;
    return Ok;
}

int ActiveFrameDelay(const ImageObject &image) {
    const int i = image.activeFrame;
    return i >= 0 && size_t(i) < image.frames.delays.size() ? image.frames.delays[size_t(i)] : 0;
}

}  // namespace lumetta::engine

using namespace lumetta::engine;

namespace Gdiplus::DllExports {

extern "C" {

GpStatus WINGDIPAPI GdipImageGetFrameDimensionsCount(GpImage *image, UINT *count) {
    if (!AsImage(image) || !count) return InvalidParameter;
    *count = 1;
    return Ok;
}

GpStatus WINGDIPAPI GdipImageGetFrameDimensionsList(GpImage *image, GUID *dimensionIDs, UINT count) {
    ImageObject *object = AsImage(image);
    if (!object || !dimensionIDs || count != 1) return InvalidParameter;
    dimensionIDs[0] = DimensionOf(*object);
    return Ok;
}

GpStatus WINGDIPAPI GdipImageGetFrameCount(GpImage *image, GDIPCONST GUID *dimensionID, UINT *count) {
    ImageObject *object = AsImage(image);
    if (!object || !dimensionID || !count) return InvalidParameter;
    if (*dimensionID != DimensionOf(*object)) return InvalidParameter;
    const FrameTable *frames = nullptr;
    Status status = ImageFrames(object, &frames);
    if (status != Ok) return status;
    *count = UINT(frames->count);
    return Ok;
}

GpStatus WINGDIPAPI GdipImageSelectActiveFrame(GpImage *image, GDIPCONST GUID *dimensionID, UINT frameIndex) {
    ImageObject *object = AsImage(image);
    if (!object || !dimensionID || *dimensionID != DimensionOf(*object)) return InvalidParameter;
    const FrameTable *frames = nullptr;
    Status status = ImageFrames(object, &frames);
    if (status != Ok) return status;
    if (frameIndex >= UINT(frames->count)) return InvalidParameter;
    if (!object->decoder) return Ok;  // a bitmap is its one frame
    const int index = int(frameIndex);
    // Any frame selected starts from the file again: what was done to the
    // frame before (a turn, drawing, waiting or made) belongs to that frame
    // only. A file that gave no pixels stays so.
    object->pixels = Surface();
    object->decoded = DecodedPart();
    object->pendingTurn = -1;
    object->pendingDraws.clear();
    if (object->held != Held::Failed) object->held = Held::HeaderOnly;
    object->activeFrame = index;
    if (!IsAnimation(*object) && object->decoder->Can().pages) return SelectPage(object, index);
    if (index == 0) {
        object->cursor.reset();
        Surface *pixels = nullptr;
        return ImagePixelsFull(object, &pixels);
    }
    if (!object->decoder->Can().animation || !object->HoldsFile()) return NotImplemented;
    Surface frame;
    try {
        if (!object->cursor || object->cursor->Index() >= index) {
            object->cursor.reset();
            status = StatusOf(object->decoder->OpenFrames(&object->cursor));
            if (status != Ok) return status;
            if (!object->cursor) return OutOfMemory;
        }
        while (object->cursor->Index() < index) {
            status = StatusOf(object->cursor->Next(&frame));
            if (status != Ok) {
                object->cursor.reset();
                return status;
            }
        }
    } catch (...) {
        object->cursor.reset();
        return OutOfMemory;
    }
    if (frame.width != object->Info().width || frame.height != object->Info().height) return GenericError;
    object->TakeWhole(std::move(frame));
    object->profile.clear();  // frames are decoded in sRGB
    return Ok;
}

}  // extern "C"

}  // namespace Gdiplus::DllExports

namespace lumetta::engine {

bool FrameProperty(ImageObject *object, PROPID id, std::vector<uint8_t> *value, WORD *type) {
    const FrameTable *frames = nullptr;
    if (!IsAnimation(*object) || ImageFrames(object, &frames) != Ok) return false;
    value->clear();
    if (id == PropertyTagFrameDelay) {
        *type = PropertyTagTypeLong;
        for (int i = 0; i < frames->count; ++i) {
            const uint32_t d = size_t(i) < frames->delays.size() ? uint32_t(frames->delays[size_t(i)]) : 0;
            for (int b = 0; b < 4; ++b) value->push_back(uint8_t(d >> (8 * b)));
        }
        return true;
    }
    if (id == PropertyTagLoopCount && frames->loopCount >= 0) {
        *type = PropertyTagTypeShort;
        value->push_back(uint8_t(frames->loopCount));
        value->push_back(uint8_t(frames->loopCount >> 8));
        return true;
    }
    return false;
}

}  // namespace lumetta::engine

namespace {

Status LookUpProperty(GpImage *image, PROPID id, std::vector<uint8_t> *value, WORD *type) {
    ImageObject *object = AsImage(image);
    if (!object) return InvalidParameter;
    try {
        return FrameProperty(object, id, value, type) || MetadataProperty(object, id, value, type) ? Ok
                                                                                                  : PropertyNotFound;
    } catch (...) {
        return OutOfMemory;
    }
}

}  // namespace

namespace Gdiplus::DllExports {

extern "C" {

GpStatus WINGDIPAPI GdipGetPropertyItemSize(GpImage *image, PROPID propId, UINT *size) {
    std::vector<uint8_t> value;
    WORD type = 0;
    if (!size) return InvalidParameter;
    Status status = LookUpProperty(image, propId, &value, &type);
    if (status != Ok) return status;
    *size = UINT(sizeof(PropertyItem) + value.size());
    return Ok;
}

GpStatus WINGDIPAPI GdipGetPropertyItem(GpImage *image, PROPID propId, UINT propSize, PropertyItem *buffer) {
    std::vector<uint8_t> value;
    WORD type = 0;
    if (!buffer) return InvalidParameter;
    Status status = LookUpProperty(image, propId, &value, &type);
    if (status != Ok) return status;
    if (propSize != sizeof(PropertyItem) + value.size()) return InvalidParameter;
    // The value follows the item in the caller's buffer, as GDI+ lays it out.
    uint8_t *data = reinterpret_cast<uint8_t *>(buffer + 1);
    std::memcpy(data, value.data(), value.size());
    buffer->id = propId;
    buffer->length = ULONG(value.size());
    buffer->type = type;
    buffer->value = data;
    return Ok;
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
