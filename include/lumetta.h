/* Lumetta: image-file functions for host applications.
 *
 * Every function takes NUL-terminated UTF-16 paths and 32-bit integers and
 * returns a 32-bit integer: 1 when the work was done, 0 otherwise. Nothing is
 * thrown, logged or kept between calls. */
#ifndef LUMETTA_H
#define LUMETTA_H

#include <stdint.h>

#if defined(_WIN32)
#  include <wchar.h>
typedef wchar_t lumetta_char; /* UTF-16 on Windows */
#  define LUMETTA_CALL __stdcall
#  if defined(LUMETTA_BUILD)
#    define LUMETTA_API
#  else
#    define LUMETTA_API __declspec(dllimport)
#  endif
#else
#  ifndef __cplusplus
#    include <uchar.h>
#  endif
typedef char16_t lumetta_char;
#  define LUMETTA_CALL
#  define LUMETTA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Module entry: returns 1 for every reason and does nothing else. */
LUMETTA_API int32_t LUMETTA_CALL DllMain(void *instance, uint32_t reason, void *reserved);

/* Width, height and horizontal resolution (dpi, truncated) of an image file.
 * Returns 1 when the width read is not 0. Null outs are not written. */
LUMETTA_API int32_t LUMETTA_CALL GetImageInfo(const lumetta_char *sourcePath, int32_t *widthOut,
                                              int32_t *heightOut, int32_t *resolutionOut);

/* Thumbnail that fits maxWidth x maxHeight, aspect kept; images already
 * smaller than the box in both directions are re-encoded at their size. */
LUMETTA_API int32_t LUMETTA_CALL CreateThumbnail(const lumetta_char *sourcePath,
                                                 const lumetta_char *targetPath, int32_t maxWidth,
                                                 int32_t maxHeight);

/* Rotates and/or flips an image file in place (codes 0..7). */
LUMETTA_API int32_t LUMETTA_CALL RotateImage(const lumetta_char *imagePath, int32_t rotateFlipType);

/* Box-fitted copy on opaque white; compression >= 0 saves JPEG quality
 * 100 - compression, a negative value saves with the default quality. */
LUMETTA_API int32_t LUMETTA_CALL ResizeImage(const lumetta_char *sourcePath,
                                             const lumetta_char *targetPath, int32_t maxWidth,
                                             int32_t maxHeight, int32_t compression);

/* Copies an image into the format named by the target's extension. */
LUMETTA_API int32_t LUMETTA_CALL CopyImageEx(const lumetta_char *sourcePath,
                                             const lumetta_char *targetPath);

/* Draws overlayPath onto imagePath at (left, top) and rewrites imagePath.
 * fillBehind > 0 paints white behind the overlay first. */
LUMETTA_API int32_t LUMETTA_CALL WriteImage(const lumetta_char *imagePath,
                                            const lumetta_char *overlayPath, int32_t left,
                                            int32_t top, int32_t fillBehind);

/* Copies the region (left, top, width, height) of an image into a new file. */
LUMETTA_API int32_t LUMETTA_CALL ReadImage(const lumetta_char *sourcePath,
                                           const lumetta_char *targetPath, int32_t left,
                                           int32_t top, int32_t width, int32_t height);

/* Writes a new blank (fully transparent) image of width x height. */
LUMETTA_API int32_t LUMETTA_CALL CreateImage(const lumetta_char *imagePath, int32_t width,
                                             int32_t height);

/* Renders text into a verification image: grey text tilted by one degree on
 * a light confetti background. */
LUMETTA_API int32_t LUMETTA_CALL GetCaptchaImage(const lumetta_char *text,
                                                 const lumetta_char *fontName, int32_t fontSize,
                                                 const lumetta_char *targetPath);

#if !defined(_WIN32)
/* Diagnosis: why the functions can't read an image file, for a host that
 * wants to tell a person. This library only: these two functions are not
 * among the exports of lumetta.def and Lumetta.dll has neither, so a host
 * looks them up by name and does without them where they are missing.
 *
 * LumettaDiagnoseFile reads the file as the functions read a source: its
 * header, and with `pixels` not 0 its pixel data too (decoded at the
 * smallest size its decoder offers). It returns one of the codes below;
 * LUMETTA_FILE_READS and LUMETTA_FILE_ROWS_MISSING are files the functions
 * read. LumettaDiagnosisText gives each code's sentence (static text, "" for
 * a number that is no code). Like the functions, neither keeps anything
 * between calls, and both may be called from many threads at once. */
enum {
    LUMETTA_FILE_READS = 0,          /* header (and pixels, when asked) read */
    LUMETTA_FILE_ROWS_MISSING = 1,   /* reads, but its pixel data ends early or is damaged: the
                                        rows it lacks come out grey */
    LUMETTA_FILE_MISSING = 2,        /* no such file */
    LUMETTA_FILE_UNREADABLE = 3,     /* can't be opened or read (permission, a read error) */
    LUMETTA_FILE_DIRECTORY = 4,      /* a folder */
    LUMETTA_FILE_NOT_REGULAR = 5,    /* a device, FIFO, socket or a loop of links */
    LUMETTA_FILE_BAD_NAME = 6,       /* the path can name no file (an unpaired surrogate, too long) */
    LUMETTA_FILE_EMPTY = 7,          /* an empty file */
    LUMETTA_FILE_UNKNOWN_FORMAT = 8, /* not a format the library reads */
    LUMETTA_FILE_BAD_HEADER = 9,     /* its header is damaged */
    LUMETTA_FILE_CUT_SHORT = 10,     /* the file ends before its pixel data */
    LUMETTA_FILE_DAMAGED = 11,       /* the header reads, but none of its pixel data decodes */
    LUMETTA_FILE_OVERSTATED = 12,    /* declares a picture larger than its bytes can hold */
    LUMETTA_FILE_BEYOND_LIMITS = 13, /* more than 268,402,689 pixels, or a side above 2^20 */
    LUMETTA_FILE_UNSUPPORTED = 14,   /* a variant of its format the decoder does not read */
    LUMETTA_FILE_NO_MEMORY = 15      /* memory could not be had */
};
LUMETTA_API int32_t LumettaDiagnoseFile(const lumetta_char *path, int32_t pixels);
LUMETTA_API const char *LumettaDiagnosisText(int32_t diagnosis);
#endif

#ifdef __cplusplus
}
#endif

#endif
