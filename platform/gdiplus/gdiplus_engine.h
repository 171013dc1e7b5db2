// The graphics interface our engine offers on systems without GDI+: the
// subset of the GDI+ flat interface that the library uses, under the same
// names and with the same signatures, so that the exported functions and the
// operations compile unchanged against either.
//
// Every function returns a Status code and never throws.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Basic Windows-style types ------------------------------------------------
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// 32 bits here, although unsigned long has 64 on most 64-bit Unix systems. The save code reads
// encoder parameters through a ULONG pointer, so callers must point at a variable of this type.
typedef uint32_t ULONG;
// Wide enough to hold a pointer, so its size follows the platform, unlike ULONG.
typedef uintptr_t ULONG_PTR;
typedef void VOID;
// UTF-16 code units. wchar_t is usually 32 bits wide outside Windows, so string literals for this
// interface need the u prefix rather than L.
typedef char16_t WCHAR;
typedef int32_t LONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef WINGDIPAPI
#define WINGDIPAPI
#endif
#ifndef WINAPI
#define WINAPI
#endif
#ifndef GDIPCONST
#define GDIPCONST const
#endif

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
// The same type as GUID, so the comparison operators below serve both, and the compiler won't
// notice a format identifier passed where an encoder's class identifier is wanted.
typedef GUID CLSID;

// Compares field by field, so the result does not depend on how the struct is laid out or padded.
inline bool operator==(const GUID &a, const GUID &b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }

// ---- The stream interface saves write through ---------------------------------
// The part of the system's IStream that a save uses, with its method names and
// signatures: a host (the exported call) gives the engine a stream over a file it has
// created itself, so the engine never opens the file by its name.
typedef int32_t HRESULT;
#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005u)
#endif
#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif

struct LARGE_INTEGER {
    int64_t QuadPart;
};
struct ULARGE_INTEGER {
    uint64_t QuadPart;
};

enum STREAM_SEEK { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };

struct IStream {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *pcbRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const void *pv, ULONG cb, ULONG *pcbWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                           ULARGE_INTEGER *plibNewPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) = 0;

  protected:
    ~IStream() = default;
};

// Encoder parameter identifiers.
inline constexpr GUID EncoderQuality = {0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};
// Marks the parameter whose value is one of the EncoderValue numbers below. GdipSaveImageToFile
// treats it as optional, while GdipSaveAdd and GdipSaveAddImage refuse a call without it.
inline constexpr GUID EncoderSaveFlag = {0x292266fc, 0xac40, 0x47bf, {0x8c, 0xfc, 0xa8, 0x5b, 0x89, 0xa6, 0x55, 0xde}};

// Frame dimensions: the frames of an animation, the pages of a document.
inline constexpr GUID FrameDimensionTime = {0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};
inline constexpr GUID FrameDimensionPage = {0x7462dc86, 0x6180, 0x4c7e, {0x8e, 0x3f, 0xee, 0x73, 0x33, 0xa7, 0xa4, 0x83}};

namespace Gdiplus {

typedef float REAL;
// Alpha is in the top byte, then red, green and blue. On a little-endian machine the bytes in
// memory therefore run B, G, R, A.
typedef DWORD ARGB;
typedef INT PixelFormat;

// Ok is the only success value; the wrapper classes record anything else as a failure. The numbers
// are part of the interface and must not be renumbered.
enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
    PropertyNotFound = 19,
    PropertyNotSupported = 20,
    ProfileNotFound = 21
};
typedef Status GpStatus;

// Pixel formats (values as published).
inline constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
inline constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
inline constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;
// Colours here are already multiplied by alpha, so the four channels can be averaged
// independently. PixelFormat32bppARGB keeps them straight, and averaging it needs each colour
// weighted by its pixel's alpha.
inline constexpr PixelFormat PixelFormat32bppPARGB = 0x000E200B;

// The enumerations callers hand in as plain numbers have a fixed
// underlying type, so that any number is a value the engine can look at and
// refuse (RotateFlipType(8) is then a well-defined, invalid code).
enum RotateFlipType : INT {
    RotateNoneFlipNone = 0,
    Rotate90FlipNone = 1,
    Rotate180FlipNone = 2,
    Rotate270FlipNone = 3,
    RotateNoneFlipX = 4,
    Rotate90FlipX = 5,
    Rotate180FlipX = 6,
    Rotate270FlipX = 7,
    // A top-to-bottom flip equals a half turn followed by a left-to-right flip, so each FlipY name
    // is the FlipX name two quarter turns away: Rotate90FlipY is Rotate270FlipX, 7. A switch can't
    // list both names of a pair, as their case labels would collide.
    RotateNoneFlipY = Rotate180FlipX,
    Rotate90FlipY = Rotate270FlipX,
    Rotate180FlipY = RotateNoneFlipX,
    Rotate270FlipY = Rotate90FlipX,
    RotateNoneFlipXY = Rotate180FlipNone,
    Rotate90FlipXY = Rotate270FlipNone,
    Rotate180FlipXY = RotateNoneFlipNone,
    Rotate270FlipXY = Rotate90FlipNone
};

enum Unit {
    UnitWorld = 0,
    UnitDisplay = 1,
    UnitPixel = 2,
    UnitPoint = 3,
    UnitInch = 4,
    UnitDocument = 5,
    UnitMillimeter = 6
};
typedef Unit GpUnit;

enum HatchStyle : INT {
    HatchStyleHorizontal = 0,
    HatchStyleVertical = 1,
    HatchStyleForwardDiagonal = 2,
    HatchStyleBackwardDiagonal = 3,
    HatchStyleCross = 4,
    HatchStyleDiagonalCross = 5,
    // The numbering jumps from 5 to 34, so a range check between the first and last style would
    // let undefined values through.
    HatchStyleSmallConfetti = 34,
    HatchStyleLargeConfetti = 35
};
typedef HatchStyle GpHatchStyle;

enum SmoothingMode {
    SmoothingModeInvalid = -1,
    SmoothingModeDefault = 0,
    SmoothingModeHighSpeed = 1,
    SmoothingModeHighQuality = 2,
    SmoothingModeNone = 3,
    SmoothingModeAntiAlias = 4
};

// How a context filters images it scales, where it puts pixel centres and
// how it blends; our engine always resamples with its own filter, centres at
// half pixels and blends the stored values, whatever is set.
enum InterpolationMode {
    InterpolationModeInvalid = -1,
    InterpolationModeDefault = 0,
    InterpolationModeLowQuality = 1,
    InterpolationModeHighQuality = 2,
    InterpolationModeBilinear = 3,
    InterpolationModeBicubic = 4,
    InterpolationModeNearestNeighbor = 5,
    InterpolationModeHighQualityBilinear = 6,
    InterpolationModeHighQualityBicubic = 7
};

enum PixelOffsetMode {
    PixelOffsetModeInvalid = -1,
    PixelOffsetModeDefault = 0,
    PixelOffsetModeHighSpeed = 1,
    PixelOffsetModeHighQuality = 2,
    PixelOffsetModeNone = 3,
    PixelOffsetModeHalf = 4
};

enum CompositingQuality {
    CompositingQualityInvalid = -1,
    CompositingQualityDefault = 0,
    CompositingQualityHighSpeed = 1,
    CompositingQualityHighQuality = 2,
    CompositingQualityGammaCorrected = 3,
    CompositingQualityAssumeLinear = 4
};

enum TextRenderingHint {
    TextRenderingHintSystemDefault = 0,
    TextRenderingHintSingleBitPerPixelGridFit = 1,
    TextRenderingHintSingleBitPerPixel = 2,
    TextRenderingHintAntiAliasGridFit = 3,
    TextRenderingHintAntiAlias = 4,
    TextRenderingHintClearTypeGridFit = 5
};

// Prepend makes the new operation act on points before what the matrix already holds, Append after
// it. The two differ as soon as a rotation meets a translation.
enum MatrixOrder { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };
typedef MatrixOrder GpMatrixOrder;

// Bits that can be combined: bold and italic make 3, bold and underline make 5. Combinations
// without a name here are why GdipCreateFont takes its style as a plain INT.
enum FontStyle {
    FontStyleRegular = 0,
    FontStyleBold = 1,
    FontStyleItalic = 2,
    FontStyleBoldItalic = 3,
    FontStyleUnderline = 4,
    FontStyleStrikeout = 8
};

// Values of the EncoderSaveFlag parameter: a multi-frame save starts with
// MultiFrame, each further frame is added with the dimension it belongs to,
// and Flush ends the file.
enum EncoderValue {
    // Given to GdipSaveImageToFile, this keeps the first frame in memory with the path; no file is
    // written until the flush.
    EncoderValueMultiFrame = 18,
    EncoderValueLastFrame = 19,
    // GdipSaveAdd takes the pending save off the image before finishing it, so a flush ends the
    // save even when encoding or writing fails. Further frames then need a new MultiFrame save.
    EncoderValueFlush = 20,
    // With this value GdipSaveAdd adds the image's own active frame again and GdipSaveAddImage
    // adds another image's. The other dimension values get NotImplemented from both.
    EncoderValueFrameDimensionTime = 21,
    EncoderValueFrameDimensionResolution = 22,
    EncoderValueFrameDimensionPage = 23
};

enum EncoderParameterValueType {
    EncoderParameterValueTypeByte = 1,
    EncoderParameterValueTypeASCII = 2,
    EncoderParameterValueTypeShort = 3,
    // Value points to 32-bit ULONGs. Both quality and save flag must carry this type: a quality of
    // another type is refused, a save flag of another type is passed over as if absent.
    EncoderParameterValueTypeLong = 4,
    EncoderParameterValueTypeRational = 5,
    EncoderParameterValueTypeLongRange = 6,
    EncoderParameterValueTypeUndefined = 7,
    EncoderParameterValueTypeRationalRange = 8
};

typedef BOOL (*ImageAbort)(VOID *);
typedef ImageAbort DrawImageAbort;
typedef ImageAbort GetThumbnailImageAbort;
typedef VOID (*DebugEventProc)(INT level, char *message);
typedef Status (*NotificationHookProc)(ULONG_PTR *token);
typedef VOID (*NotificationUnhookProc)(ULONG_PTR token);

// The constructor fills in version 1, the only one GdiplusStartup accepts. Setting
// SuppressBackgroundThread obliges the caller to pass a GdiplusStartupOutput as well, or the start
// fails with InvalidParameter.
struct GdiplusStartupInput {
    UINT GdiplusVersion;
    DebugEventProc DebugEventCallback;
    BOOL SuppressBackgroundThread;
    BOOL SuppressExternalCodecs;
    GdiplusStartupInput(DebugEventProc callback = nullptr, BOOL suppressBackgroundThread = FALSE,
                        BOOL suppressExternalCodecs = FALSE)
        : GdiplusVersion(1), DebugEventCallback(callback),
          SuppressBackgroundThread(suppressBackgroundThread),
          SuppressExternalCodecs(suppressExternalCodecs) {}
};

struct GdiplusStartupOutput {
    NotificationHookProc NotificationHook;
    NotificationUnhookProc NotificationUnhook;
};

// Clsid is what GdipSaveImageToFile takes to pick an encoder, while FormatID identifies the file
// format; the two are not interchangeable.
struct ImageCodecInfo {
    CLSID Clsid;
    GUID FormatID;
    const WCHAR *CodecName;
    const WCHAR *DllName;
    const WCHAR *FormatDescription;
    const WCHAR *FilenameExtension;
    const WCHAR *MimeType;
    DWORD Flags;
    DWORD Version;
    DWORD SigCount;
    DWORD SigSize;
    const BYTE *SigPattern;
    const BYTE *SigMask;
};

// NumberOfValues counts elements, not bytes. The save code reads only the first element, and needs
// at least one and a non-null Value.
struct EncoderParameter {
    GUID Guid;
    ULONG NumberOfValues;
    ULONG Type;
    VOID *Value;
};

// A variable-length block: Parameter is declared with one entry but Count entries follow one
// another in memory. For Count 3 the caller must allocate sizeof(EncoderParameters) plus two more
// EncoderParameter, because the save code walks all Count entries.
struct EncoderParameters {
    UINT Count;
    EncoderParameter Parameter[1];
};

// Metadata items of an image: an animation's frame delays and loop count,
// and what a loaded file held beside its pixels. GDI+ lists each EXIF tag
// as an item of its own; the engine lists each block whole (the colour
// profile under GDI+'s own tag), which a caller may copy to another image
// or remove, and which a save writes back.
typedef ULONG PROPID;
inline constexpr PROPID PropertyTagFrameDelay = 0x5100;  // LONG per frame, hundredths of a second
inline constexpr PROPID PropertyTagLoopCount = 0x5101;   // SHORT, 0 repeats forever
inline constexpr PROPID PropertyTagICCProfile = 0x8773;  // BYTE: the ICC profile
inline constexpr PROPID PropertyTagEngineExif = 0x4C4D0001;          // UNDEFINED: the EXIF block, TIFF header first
inline constexpr PROPID PropertyTagEngineXmp = 0x4C4D0002;           // UNDEFINED: the XMP packet
inline constexpr PROPID PropertyTagEngineXmpExtension = 0x4C4D0003;  // UNDEFINED: a JPEG's extended XMP
inline constexpr PROPID PropertyTagEngineIptc = 0x4C4D0004;          // UNDEFINED: IPTC records
inline constexpr PROPID PropertyTagEngineComments = 0x4C4D0005;      // UNDEFINED: each comment's length, then it
inline constexpr PROPID PropertyTagEngineTexts = 0x4C4D0006;         // UNDEFINED: keyword, text, language, translated keyword
inline constexpr WORD PropertyTagTypeByte = 1;
inline constexpr WORD PropertyTagTypeShort = 3;
inline constexpr WORD PropertyTagTypeLong = 4;
inline constexpr WORD PropertyTagTypeUndefined = 7;
// length is in bytes, so the number of elements follows from the type: frame delays of 10 frames
// are 10 LONGs, 40 bytes.
struct PropertyItem {
    PROPID id;
    ULONG length;  // bytes at value
    WORD type;
    VOID *value;
};

struct RectF {
    REAL X, Y, Width, Height;
    RectF() : X(0), Y(0), Width(0), Height(0) {}
    RectF(REAL x, REAL y, REAL width, REAL height) : X(x), Y(y), Width(width), Height(height) {}
};

struct Rect {
    INT X, Y, Width, Height;
    Rect() : X(0), Y(0), Width(0), Height(0) {}
    Rect(INT x, INT y, INT width, INT height) : X(x), Y(y), Width(width), Height(height) {}
};

// Handles of the flat interface. They carry nothing visible here; the engine
// derives its objects from them.
class GpImage {
  public:
    // Virtual, so that an engine object deleted through its handle type runs its own destructor.
    // The other handle bases have one for the same reason.
    virtual ~GpImage() = default;
};
// Being a GpImage, a new bitmap can go wherever an image handle is expected; GdipGetImageThumbnail
// returns one that way, and GdipDisposeImage frees it.
class GpBitmap : public GpImage {};
class GpGraphics {
  public:
    virtual ~GpGraphics() = default;
};
class GpBrush {
  public:
    virtual ~GpBrush() = default;
};
class GpSolidFill : public GpBrush {};
class GpHatch : public GpBrush {};
class GpFont {
  public:
    virtual ~GpFont() = default;
};
class GpFontFamily {
  public:
    virtual ~GpFontFamily() = default;
};
class GpFontCollection {
  public:
    virtual ~GpFontCollection() = default;
};
class GpMatrix {
  public:
    virtual ~GpMatrix() = default;
};
class GpStringFormat {
  public:
    virtual ~GpStringFormat() = default;
};
class GpImageAttributes {
  public:
    virtual ~GpImageAttributes() = default;
};

extern "C" {
// Each successful call adds one start and hands out a nonzero token, to be matched by one
// GdiplusShutdown. C linkage makes this the same function as the definition at global scope,
// although it is declared inside a namespace.
Status WINAPI GdiplusStartup(ULONG_PTR *token, const GdiplusStartupInput *input,
                             GdiplusStartupOutput *output);
VOID WINAPI GdiplusShutdown(ULONG_PTR token);
}

namespace DllExports {
extern "C" {
// Encoders
GpStatus WINGDIPAPI GdipGetImageEncodersSize(UINT *numEncoders, UINT *size);
GpStatus WINGDIPAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo *encoders);
GpStatus WINGDIPAPI GdipGetImageDecodersSize(UINT *numDecoders, UINT *size);
GpStatus WINGDIPAPI GdipGetImageDecoders(UINT numDecoders, UINT size, ImageCodecInfo *decoders);

// Images
GpStatus WINGDIPAPI GdipLoadImageFromFile(GDIPCONST WCHAR *filename, GpImage **image);
GpStatus WINGDIPAPI GdipDisposeImage(GpImage *image);
GpStatus WINGDIPAPI GdipGetImageWidth(GpImage *image, UINT *width);
GpStatus WINGDIPAPI GdipGetImageHeight(GpImage *image, UINT *height);
GpStatus WINGDIPAPI GdipGetImageHorizontalResolution(GpImage *image, REAL *resolution);
GpStatus WINGDIPAPI GdipGetImageVerticalResolution(GpImage *image, REAL *resolution);
GpStatus WINGDIPAPI GdipGetImagePixelFormat(GpImage *image, PixelFormat *format);
GpStatus WINGDIPAPI GdipGetImageRawFormat(GpImage *image, GUID *format);
GpStatus WINGDIPAPI GdipImageRotateFlip(GpImage *image, RotateFlipType rfType);
GpStatus WINGDIPAPI GdipGetImageThumbnail(GpImage *image, UINT thumbWidth, UINT thumbHeight,
                                          GpImage **thumbImage, GetThumbnailImageAbort callback,
                                          VOID *callbackData);
GpStatus WINGDIPAPI GdipSaveImageToFile(GpImage *image, GDIPCONST WCHAR *filename,
                                        GDIPCONST CLSID *clsidEncoder,
                                        GDIPCONST EncoderParameters *encoderParams);
// Writes the image at the stream's position; the stream is held until the
// save is complete (for a save of several frames, until it is flushed).
GpStatus WINGDIPAPI GdipSaveImageToStream(GpImage *image, IStream *stream, GDIPCONST CLSID *clsidEncoder,
                                          GDIPCONST EncoderParameters *encoderParams);
GpStatus WINGDIPAPI GdipSaveAdd(GpImage *image, GDIPCONST EncoderParameters *encoderParams);
GpStatus WINGDIPAPI GdipSaveAddImage(GpImage *image, GpImage *newImage, GDIPCONST EncoderParameters *encoderParams);

// Frames and pages
GpStatus WINGDIPAPI GdipGetPropertyItemSize(GpImage *image, PROPID propId, UINT *size);
GpStatus WINGDIPAPI GdipGetPropertyItem(GpImage *image, PROPID propId, UINT propSize, PropertyItem *buffer);
GpStatus WINGDIPAPI GdipGetPropertyCount(GpImage *image, UINT *numOfProperty);
GpStatus WINGDIPAPI GdipGetPropertyIdList(GpImage *image, UINT numOfProperty, PROPID *list);
GpStatus WINGDIPAPI GdipGetPropertySize(GpImage *image, UINT *totalBufferSize, UINT *numProperties);
GpStatus WINGDIPAPI GdipGetAllPropertyItems(GpImage *image, UINT totalBufferSize, UINT numProperties,
                                            PropertyItem *allItems);
GpStatus WINGDIPAPI GdipSetPropertyItem(GpImage *image, GDIPCONST PropertyItem *item);
GpStatus WINGDIPAPI GdipRemovePropertyItem(GpImage *image, PROPID propId);
GpStatus WINGDIPAPI GdipImageGetFrameDimensionsCount(GpImage *image, UINT *count);
GpStatus WINGDIPAPI GdipImageGetFrameDimensionsList(GpImage *image, GUID *dimensionIDs, UINT count);
GpStatus WINGDIPAPI GdipImageGetFrameCount(GpImage *image, GDIPCONST GUID *dimensionID, UINT *count);
GpStatus WINGDIPAPI GdipImageSelectActiveFrame(GpImage *image, GDIPCONST GUID *dimensionID, UINT frameIndex);

// Bitmaps
GpStatus WINGDIPAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format,
                                              BYTE *scan0, GpBitmap **bitmap);
GpStatus WINGDIPAPI GdipBitmapGetPixel(GpBitmap *bitmap, INT x, INT y, ARGB *color);
GpStatus WINGDIPAPI GdipBitmapSetPixel(GpBitmap *bitmap, INT x, INT y, ARGB color);
GpStatus WINGDIPAPI GdipBitmapSetResolution(GpBitmap *bitmap, REAL xdpi, REAL ydpi);

// Drawing contexts
GpStatus WINGDIPAPI GdipGetImageGraphicsContext(GpImage *image, GpGraphics **graphics);
GpStatus WINGDIPAPI GdipDeleteGraphics(GpGraphics *graphics);
GpStatus WINGDIPAPI GdipFillRectangleI(GpGraphics *graphics, GpBrush *brush, INT x, INT y, INT width,
                                       INT height);
GpStatus WINGDIPAPI GdipDrawImageRectI(GpGraphics *graphics, GpImage *image, INT x, INT y, INT width,
                                       INT height);
GpStatus WINGDIPAPI GdipDrawImageRectRectI(GpGraphics *graphics, GpImage *image, INT dstx, INT dsty,
                                           INT dstwidth, INT dstheight, INT srcx, INT srcy,
                                           INT srcwidth, INT srcheight, GpUnit srcUnit,
                                           GDIPCONST GpImageAttributes *imageAttributes,
                                           DrawImageAbort callback, VOID *callbackData);
GpStatus WINGDIPAPI GdipSetSmoothingMode(GpGraphics *graphics, SmoothingMode smoothingMode);
GpStatus WINGDIPAPI GdipSetTextRenderingHint(GpGraphics *graphics, TextRenderingHint mode);
GpStatus WINGDIPAPI GdipSetInterpolationMode(GpGraphics *graphics, InterpolationMode interpolationMode);
GpStatus WINGDIPAPI GdipSetPixelOffsetMode(GpGraphics *graphics, PixelOffsetMode pixelOffsetMode);
GpStatus WINGDIPAPI GdipSetCompositingQuality(GpGraphics *graphics, CompositingQuality compositingQuality);
GpStatus WINGDIPAPI GdipSetWorldTransform(GpGraphics *graphics, GpMatrix *matrix);

// Brushes
GpStatus WINGDIPAPI GdipCreateSolidFill(ARGB color, GpSolidFill **brush);
GpStatus WINGDIPAPI GdipCreateHatchBrush(GpHatchStyle hatchstyle, ARGB forecol, ARGB backcol,
                                         GpHatch **brush);
GpStatus WINGDIPAPI GdipDeleteBrush(GpBrush *brush);

// Fonts and text
GpStatus WINGDIPAPI GdipCreateFontFamilyFromName(GDIPCONST WCHAR *name,
                                                 GpFontCollection *fontCollection,
                                                 GpFontFamily **fontFamily);
GpStatus WINGDIPAPI GdipGetGenericFontFamilySansSerif(GpFontFamily **nativeFamily);
GpStatus WINGDIPAPI GdipDeleteFontFamily(GpFontFamily *fontFamily);
GpStatus WINGDIPAPI GdipCreateFont(GDIPCONST GpFontFamily *fontFamily, REAL emSize, INT style,
                                   Unit unit, GpFont **font);
GpStatus WINGDIPAPI GdipDeleteFont(GpFont *font);
GpStatus WINGDIPAPI GdipMeasureString(GpGraphics *graphics, GDIPCONST WCHAR *string, INT length,
                                      GDIPCONST GpFont *font, GDIPCONST RectF *layoutRect,
                                      GDIPCONST GpStringFormat *stringFormat, RectF *boundingBox,
                                      INT *codepointsFitted, INT *linesFilled);
GpStatus WINGDIPAPI GdipDrawString(GpGraphics *graphics, GDIPCONST WCHAR *string, INT length,
                                   GDIPCONST GpFont *font, GDIPCONST RectF *layoutRect,
                                   GDIPCONST GpStringFormat *stringFormat, GDIPCONST GpBrush *brush);

// Matrices
GpStatus WINGDIPAPI GdipCreateMatrix(GpMatrix **matrix);
// The angle is in degrees, and order decides on which side the rotation is multiplied in.
GpStatus WINGDIPAPI GdipRotateMatrix(GpMatrix *matrix, REAL angle, GpMatrixOrder order);
GpStatus WINGDIPAPI GdipDeleteMatrix(GpMatrix *matrix);
}
}  // namespace DllExports

}  // namespace Gdiplus
