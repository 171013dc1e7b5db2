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
#  ifdef __cplusplus
typedef char16_t lumetta_char;
#  else
#    include <uchar.h>
typedef char16_t lumetta_char;
#  endif
#  define LUMETTA_CALL
#  define LUMETTA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Module entry: returns 1 for every reason and does nothing else. */
#if defined(_WIN32)
LUMETTA_API int32_t LUMETTA_CALL DllMain(void *instance, uint32_t reason, void *reserved);
#else
LUMETTA_API int32_t LUMETTA_CALL DllMain(void *instance, uint32_t reason, void *reserved);
#endif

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

#ifdef __cplusplus
}
#endif

#endif
