/* A host built against an installed Lumetta: writes a blank PNG with
 * CreateImage into the directory given, reads its size back with
 * GetImageInfo, and checks a file that isn't there gives 0 with the outs
 * cleared. Exit status 0 when every result is as documented. */
#include <lumetta.h>
#include <stdio.h>
#include <string.h>

/* The directory is ASCII (a mktemp name): each byte is one UTF-16 unit. */
static int Widen(const char *text, lumetta_char *out, size_t capacity) {
    size_t n = strlen(text);
    if (n >= capacity) return 0;
    for (size_t i = 0; i <= n; ++i) {
        if ((unsigned char)text[i] > 0x7F) return 0;
        out[i] = (lumetta_char)text[i];
    }
    return 1;
}

int main(int argc, char **argv) {
    char path[4096];
    lumetta_char wide[4096];
    if (argc != 2 || snprintf(path, sizeof path, "%s/blank.png", argv[1]) >= (int)sizeof path ||
        !Widen(path, wide, sizeof wide / sizeof wide[0])) {
        fprintf(stderr, "usage: host DIRECTORY (ASCII)\n");
        return 2;
    }
    if (CreateImage(wide, 31, 17) != 1) {
        fprintf(stderr, "CreateImage(%s) failed\n", path);
        return 1;
    }
    int32_t width = 0, height = 0, resolution = 0;
    if (GetImageInfo(wide, &width, &height, &resolution) != 1 || width != 31 || height != 17 ||
        resolution != 96) {
        fprintf(stderr, "GetImageInfo(%s): %d x %d at %d dpi\n", path, width, height, resolution);
        return 1;
    }
    Widen("/nonexistent/lumetta.png", wide, sizeof wide / sizeof wide[0]);
    width = height = resolution = 7;
    if (GetImageInfo(wide, &width, &height, &resolution) != 0 || width || height || resolution) {
        fprintf(stderr, "GetImageInfo of a missing file did not fail cleanly\n");
        return 1;
    }
    printf("ok\n");
    return 0;
}
