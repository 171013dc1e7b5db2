// A C++ host built with find_package(Lumetta): a thumbnail of a blank image
// written with CreateImage, checked with GetImageInfo, and the library's
// version from the CMake package printed for the caller to compare.
#include <lumetta.h>

#include <cstdio>
#include <string>

namespace {

std::u16string Widen(const std::string &text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: host DIRECTORY (ASCII)\n");
        return 2;
    }
    const std::u16string blank = Widen(std::string(argv[1]) + "/blank.bmp");
    const std::u16string thumb = Widen(std::string(argv[1]) + "/thumb.jpg");
    int32_t width = 0, height = 0, resolution = 0;
    const bool ok = CreateImage(blank.c_str(), 400, 100) == 1 &&
                    CreateThumbnail(blank.c_str(), thumb.c_str(), 64, 64) == 1 &&
                    GetImageInfo(thumb.c_str(), &width, &height, &resolution) == 1 && width == 64 &&
                    height == 16;
    if (!ok) {
        std::fprintf(stderr, "thumbnail: %d x %d\n", width, height);
        return 1;
    }
    std::printf("%s\n", LUMETTA_PACKAGE_VERSION);
    return 0;
}
