// The colours an image's pixels are handed out in (see ImageObject's
// profile): the file's own values for the image's own uses (a save, a
// turn, drawing on it), sRGB for a drawing into another picture.
#include "codec/colours.h"
#include "codec/metadata.h"
#include "objects.h"

namespace lumetta::engine {

const std::vector<uint8_t> &FileProfile(ImageObject *image) {
    if (!image->fileProfileRead && image->HoldsFile()) {
        image->fileProfileRead = true;
        try {
            ReadMetadata(image);  // read once for the profile and for the save
            const std::vector<uint8_t> &icc = image->metadata.icc;
            if (codec::DescribesRgb(icc.data(), icc.size())) image->fileProfile = icc;
        } catch (...) {
            // Without memory for it the file's colours are simply converted.
            image->fileProfile.clear();
        }
    }
    return image->fileProfile;
}

void ChooseColours(ImageObject *image, Colours colours) {
    if (!image->decoder) return;
    const bool keep = colours == Colours::Own && image->keepColours && !FileProfile(image).empty();
    image->decoder->KeepColours(keep);
}

void TakeChosenColours(ImageObject *image) {
    if (image->decoder && image->decoder->KeepsColours()) {
        try {
            image->profile = image->fileProfile;
            return;
        } catch (...) {
        }
    }
    image->profile.clear();
}

void PixelsToSrgb(ImageObject *image) {
    if (image->profile.empty()) return;
    if (!image->pixels.empty()) codec::ConvertToSrgb(image->pixels, image->profile.data(), image->profile.size());
    image->profile.clear();
}

}  // namespace lumetta::engine
