// Host-level tests of Lumetta.dll on Windows (run under Wine on Linux).
// The DLL is loaded as a host loads it, every export is resolved by name and
// by ordinal, and the written files are read back with the system's GDI+.
//
// Usage: win_host_test.exe PATH\Lumetta.dll WORK_DIRECTORY TEST_DATA_DIRECTORY
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "export_types.h"

namespace {

// Table of the entry points that the tests call. The first test fills it through Resolve and wmain
// stops if that fails, so the later tests can call any member without a null check.
struct Exports {
    DllMainFn DllMain;
    InfoFn GetImageInfo;
    ThumbFn CreateThumbnail;
    RotateFn RotateImage;
    ResizeFn ResizeImage;
    CopyFn CopyImageEx;
    WriteFn WriteImage;
    ReadFn ReadImage;
    CreateFn CreateImage;
    CaptchaFn GetCaptchaImage;
} lib;

// The two counters have different units: passed counts whole tests, failed counts single checks. A
// test with three failing checks adds 3 to failed and nothing to passed.
int passed = 0, failed = 0;
std::string current;

// Records a failure and returns instead of stopping, so the rest of the test body still runs after
// a failed check and has to cope with a file that was not written.
void Check(bool ok, const char *what, int line) {
    if (ok) return;
    ++failed;
    std::printf("  FAILED %s: %s (line %d)\n", current.c_str(), what, line);
}
// A macro so that the condition's text and the caller's line reach the message. A comma outside
// parentheses in the condition would split it into two arguments.
#define CHECK(cond) Check((cond), #cond, __LINE__)

// Judges a test by whether the failed count grew while its body ran. A body that returns early
// without a failed check therefore counts as passed.
void Run(const char *name, const std::function<void()> &body) {
    current = name;
    int before = failed;
    body();
    if (failed == before) {
        ++passed;
        std::printf("[ OK ] %s\n", name);
    } else {
        std::printf("[FAIL] %s\n", name);
    }
}

// Both folders come from the command line and are set at the start of wmain. P joins names to the
// work folder only; paths into the data folder are built where they are used.
std::wstring work, data;
std::wstring P(const wchar_t *name) { return work + L"\\" + name; }

// Binary mode keeps the bytes as they are on disk, which the before and after comparisons need. A
// file that can't be opened reads as an empty string, for which HasMagic returns false.
std::string ReadAll(const std::wstring &path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct Info {
    int result, width, height, dpi;
};
// The outs start at -1, a value no image has, so a test can tell an out that the library set to 0
// from one it never wrote.
Info GetInfo(const std::wstring &path) {
    Info i{0, -1, -1, -1};
    i.result = lib.GetImageInfo(path.c_str(), &i.width, &i.height, &i.dpi);
    return i;
}

// Leading bytes of each output format.
bool HasMagic(const std::wstring &path, const char *format) {
    std::string b = ReadAll(path);
    // The size test guards the two index reads. The casts matter where char is signed: there the
    // byte 0xFF would be -1 and never equal 0xFF.
    if (!std::strcmp(format, "jpg")) return b.size() > 3 && (unsigned char)b[0] == 0xFF && (unsigned char)b[1] == 0xD8;
    if (!std::strcmp(format, "png")) return b.compare(0, 4, "\x89PNG") == 0;
    if (!std::strcmp(format, "gif")) return b.compare(0, 3, "GIF") == 0;
    if (!std::strcmp(format, "bmp")) return b.compare(0, 2, "BM") == 0;
    // TIFF starts with II or MM depending on its byte order. The length 4 is given because the
    // signature holds a zero byte, at which a plain C string would end.
    if (!std::strcmp(format, "tif")) return b.compare(0, 4, std::string("II*\0", 4)) == 0 || b.compare(0, 4, std::string("MM\0*", 4)) == 0;
    return false;
}

// Pixel (x, y) of an image file, read with the system's GDI+.
Gdiplus::ARGB PixelOf(const std::wstring &path, int x, int y) {
    // The bitmap keeps its file open while it lives. As a local it lets go on return, so the next
    // library call can replace the file.
    Gdiplus::Bitmap bitmap(path.c_str());
    Gdiplus::Color c;
    bitmap.GetPixel(x, y, &c);
    return c.GetValue();
}

// A width x height PNG: left half opaque red, right half fully transparent.
void WriteHalfTransparentPng(const std::wstring &path, int width, int height) {
    Gdiplus::Bitmap bitmap(width, height, PixelFormat32bppARGB);
    // The transparent half carries green under its alpha of 0. Code that dropped the alpha instead
    // of blending would show green, where the tests expect white.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bitmap.SetPixel(x, y, x < width / 2 ? Gdiplus::Color(255, 255, 0, 0) : Gdiplus::Color(0, 0, 255, 0));
    // Save chooses the encoder by this class identifier, not by the extension of the path.
    CLSID png;
    CLSIDFromString(const_cast<LPOLESTR>(L"{557CF406-1A04-11D3-9A73-0000F81EF32E}"), &png);
    bitmap.Save(path.c_str(), &png, nullptr);
}

// A width x height JPEG of four flat quarters: red, green / blue, white.
const Gdiplus::Color kQuarters[4] = {Gdiplus::Color(255, 220, 30, 30), Gdiplus::Color(255, 30, 200, 30),
                                     Gdiplus::Color(255, 30, 30, 220), Gdiplus::Color(255, 255, 255, 255)};
void WriteQuartersJpeg(const std::wstring &path, int width, int height) {
    Gdiplus::Bitmap bitmap(width, height, PixelFormat24bppRGB);
    // The index is 2 for the lower half plus 1 for the right half. In a 64x48 image, pixel (40,
    // 10) gives 0 * 2 + 1 = 1, green. The rotation test numbers its quarters the same way.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) bitmap.SetPixel(x, y, kQuarters[(y >= height / 2) * 2 + (x >= width / 2)]);
    CLSID jpeg;
    CLSIDFromString(const_cast<LPOLESTR>(L"{557CF401-1A04-11D3-9A73-0000F81EF32E}"), &jpeg);
    bitmap.Save(path.c_str(), &jpeg, nullptr);
}

// Where pixel (x, y) of a width x height image goes under RotateFlipType
// code: turned clockwise by code & 3 quarters, then mirrored left to right.
void Turned(int code, int width, int height, int *x, int *y) {
    // Each pass is one clockwise quarter turn. Pixel (16, 12) of a 64x48 image goes to (48 - 1 -
    // 12, 16) = (35, 16) of a 48x64 image. Code 5 then mirrors it to (48 - 1 - 35, 16) = (12, 16).
    for (int k = 0; k < (code & 3); ++k) {
        // Both new coordinates are taken from the old pair before either is overwritten.
        const int nx = height - 1 - *y, ny = *x;
        *x = nx;
        *y = ny;
        // The sides change places with each turn, so the next pass and the mirroring below measure
        // against the turned image.
        std::swap(width, height);
    }
    if (code >= 4) *x = width - 1 - *x;
}

// Compares blue, green and red with a tolerance of 40 each, since JPEG coding shifts flat colours
// a little; alpha is left out. 220 against 180 is near, 220 against 179 is not.
bool Near(Gdiplus::ARGB a, Gdiplus::ARGB b) {
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 40) return false;
    return true;
}

// True when two image files hold the same pixels.
bool SamePixels(const std::wstring &a, const std::wstring &b) {
    Gdiplus::Bitmap x(a.c_str()), y(b.c_str());
    // Equal sizes are settled first, so the loops can use the bounds of one image for both. The
    // comparison after that is exact and includes alpha.
    if (x.GetWidth() != y.GetWidth() || x.GetHeight() != y.GetHeight()) return false;
    for (UINT row = 0; row < x.GetHeight(); ++row)
        for (UINT col = 0; col < x.GetWidth(); ++col) {
            Gdiplus::Color p, q;
            x.GetPixel(INT(col), INT(row), &p);
            y.GetPixel(INT(col), INT(row), &q);
            if (p.GetValue() != q.GetValue()) return false;
        }
    return true;
}

int FilesIn(const std::wstring &directory) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    // Adds 1 for an entry that is not a directory, which also leaves out the "." and ".." entries
    // that the search returns.
    do n += !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    while (FindNextFileW(h, &found));
    FindClose(h);
    return n;
}

// Wine's GDI+ writes only the header of a GIF; its GIF files don't read back.
bool UnderWine() {
    // Wine's ntdll exports this function and that of Windows doesn't. The module is already loaded
    // in the process, and GetModuleHandleW adds no reference that would need releasing.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
// Where this is false, the tests still check the leading bytes of the file but skip its size.
bool ReadsBack(const wchar_t *format) { return !(UnderWine() && std::wcscmp(format, L"gif") == 0); }

int LeftoverTemporaries() {
    WIN32_FIND_DATAW data;
    // The search covers the work folder itself, not its subfolders. The rotation test checks its
    // own folder by counting the files there.
    HANDLE h = FindFirstFileW(P(L"*.~*.tmp").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do ++n;
    while (FindNextFileW(h, &data));
    FindClose(h);
    return n;
}

template <typename T>
bool Resolve(HMODULE module, const char *name, int ordinal, T *out) {
    // Looks the export up both ways and hands out the address found by ordinal, which is null if
    // there is none. The result is true only if both lookups lead to the same function.
    FARPROC byName = GetProcAddress(module, name);
    FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    *out = reinterpret_cast<T>(reinterpret_cast<void *>(byOrdinal));
    // The null test comes first because two failed lookups would compare equal.
    return byName && byName == byOrdinal;
}

}  // namespace

// Runs the tests in a fixed order, which matters because they share files in the work folder:
// half.png and text.png from the CopyImageEx test and blank.png from the CreateImage test are used
// further down. The exit status is 2 if the setup fails, 1 after any failed check and 0 otherwise.
int wmain(int argc, wchar_t **argv) {
    if (argc < 4) {
        std::printf("usage: win_host_test DLL WORKDIR DATADIR\n");
        return 2;
    }
    work = argv[2];
    data = argv[3];
    // This call fails if the folder is there from an earlier run, and the tests then go on in that
    // folder.
    CreateDirectoryW(work.c_str(), nullptr);
    HMODULE module = LoadLibraryW(argv[1]);
    if (!module) {
        std::printf("cannot load the library\n");
        return 2;
    }
    // GDI+ has to be started before the helpers create a bitmap. Their bitmaps are locals, so all
    // are gone by the shutdown at the end.
    ULONG_PTR token;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
    const char *engineOnly = "(engine-only behaviour, not checked against the system's GDI+)";

    Run("exports resolve by name and ordinal", [&] {
        CHECK(Resolve(module, "DllMain", 1, &lib.DllMain));
        CHECK(Resolve(module, "GetImageInfo", 2, &lib.GetImageInfo));
        CHECK(Resolve(module, "CreateThumbnail", 3, &lib.CreateThumbnail));
        CHECK(Resolve(module, "RotateImage", 4, &lib.RotateImage));
        CHECK(Resolve(module, "ResizeImage", 5, &lib.ResizeImage));
        CHECK(Resolve(module, "CopyImageEx", 7, &lib.CopyImageEx));
        CHECK(Resolve(module, "WriteImage", 10, &lib.WriteImage));
        CHECK(Resolve(module, "ReadImage", 11, &lib.ReadImage));
        CHECK(Resolve(module, "CreateImage", 12, &lib.CreateImage));
        CHECK(Resolve(module, "GetCaptchaImage", 14, &lib.GetCaptchaImage));
        // The ordinals have gaps, and a lookup in a gap has to find nothing. An export added
        // without a fixed ordinal could land there and would show up here.
        for (int absent : {6, 8, 9, 13}) CHECK(GetProcAddress(module, MAKEINTRESOURCEA(absent)) == nullptr);
    });
    // Goes no further with an incomplete table, since the later tests would call through null or
    // wrong pointers.
    if (failed) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }

    Run("DllMain returns 1 for every reason", [&] {
        // The values 0 to 3 are the four reasons Windows passes: process detach, process attach,
        // thread attach and thread detach.
        for (unsigned reason = 0; reason < 4; ++reason) CHECK(lib.DllMain(module, reason, nullptr) == 1);
    });

    // The two arrays run in parallel, wide names for paths and narrow ones for HasMagic. A format
    // added to one needs the same place in the other, and the loops' count of 5 has to follow.
    const wchar_t *formats[] = {L"jpg", L"png", L"gif", L"bmp", L"tif"};
    const char *magic[] = {"jpg", "png", "gif", "bmp", "tif"};

    Run("CreateImage writes every format at its size", [&] {
        for (int i = 0; i < 5; ++i) {
            std::wstring path = P((std::wstring(L"blank.") + formats[i]).c_str());
            CHECK(lib.CreateImage(path.c_str(), 300, 200) == 1);
            CHECK(HasMagic(path, magic[i]));
            if (!ReadsBack(formats[i])) continue;
            Info info = GetInfo(path);
            CHECK(info.result == 1 && info.width == 300 && info.height == 200);
        }
        CHECK((PixelOf(P(L"blank.png"), 5, 5) >> 24) == 0);  // fully transparent
        CHECK(lib.CreateImage(P(L"blank.txt").c_str(), 30, 20) == 0);
        CHECK(!Exists(P(L"blank.txt")));
    });

    Run("CopyImageEx converts by the target's extension", [&] {
        WriteHalfTransparentPng(P(L"half.png"), 40, 30);
        for (int i = 0; i < 5; ++i) {
            std::wstring target = P((std::wstring(L"copy.") + formats[i]).c_str());
            CHECK(lib.CopyImageEx(P(L"half.png").c_str(), target.c_str()) == 1);
            CHECK(HasMagic(target, magic[i]));
            if (!ReadsBack(formats[i])) continue;
            Info info = GetInfo(target);
            CHECK(info.width == 40 && info.height == 30);
        }
        // The BMP may read back with or without a set alpha, so the second half of the condition
        // looks at the colour alone.
        CHECK(PixelOf(P(L"copy.bmp"), 2, 2) == 0xFFFF0000u || (PixelOf(P(L"copy.bmp"), 2, 2) & 0xFFFFFF) == 0xFF0000u);
        // The formats only the engine of other systems writes are no target here.
        for (const wchar_t *name : {L"copy.txt", L"copy.webp", L"copy.avif", L"copy.jxl"}) {
            CHECK(lib.CopyImageEx(P(L"half.png").c_str(), P(name).c_str()) == 0);
            CHECK(!Exists(P(name)));
        }
        // A copy of a file onto itself has to succeed and leave its bytes untouched.
        std::string before = ReadAll(P(L"half.png"));
        CHECK(lib.CopyImageEx(P(L"half.png").c_str(), P(L"half.png").c_str()) == 1);
        CHECK(ReadAll(P(L"half.png")) == before);
        // The stream is a temporary that is destroyed at the end of this statement, so the text is
        // on disk and the file closed before the library opens it. Later tests use the file as
        // input that has an image's extension but doesn't decode.
        std::ofstream(P(L"text.png").c_str()) << "not an image";
        CHECK(lib.CopyImageEx(P(L"text.png").c_str(), P(L"fromtext.png").c_str()) == 0);
        CHECK(!Exists(P(L"fromtext.png")));
    });

    Run("RotateImage turns the file in place and keeps it on refusal", [&] {
        std::wstring path = P(L"turn.jpg");
        CHECK(lib.CreateImage(path.c_str(), 200, 100) == 1);
        CHECK(lib.RotateImage(path.c_str(), 1) == 1);
        Info info = GetInfo(path);
        CHECK(info.width == 100 && info.height == 200);
        std::string before = ReadAll(path);
        // Code 9 lies outside the codes 0 to 7. A refusal must leave the file byte for byte as it
        // was, and so must the failed decode below.
        CHECK(lib.RotateImage(path.c_str(), 9) == 0);
        CHECK(ReadAll(path) == before);
        std::string text = ReadAll(P(L"text.png"));
        CHECK(lib.RotateImage(P(L"text.png").c_str(), 1) == 0);
        CHECK(ReadAll(P(L"text.png")) == text);
    });

    // The system's encoder turns such a JPEG on its coded blocks; Wine's
    // ignores the request, so there the file is turned in memory, where
    // Wine swaps codes 5 and 7.
    Run("RotateImage of a JPEG of whole blocks: every code, nothing left beside it, lossless on Windows", [&] {
        // A folder of its own lets FilesIn count every file that the turns leave behind.
        const std::wstring dir = P(L"blocks");
        CreateDirectoryW(dir.c_str(), nullptr);
        const std::wstring original = dir + L"\\original.jpg", four = dir + L"\\four.jpg";
        DeleteFileW(four.c_str());  // from an earlier run
        // Both sides are multiples of 16, so JPEG blocks of 8 or 16 pixels fill the image with no
        // partial block at an edge, whichever way it is turned.
        const int w = 64, h = 48;
        WriteQuartersJpeg(original, w, h);
        for (int code = 0; code < 8; ++code) {
            if (UnderWine() && (code == 5 || code == 7)) continue;
            const std::wstring path = dir + L"\\turn" + std::to_wstring(code) + L".jpg";
            CHECK(CopyFileW(original.c_str(), path.c_str(), FALSE));
            CHECK(lib.RotateImage(path.c_str(), code) == 1);
            Info info = GetInfo(path);
            // Odd codes contain an odd number of quarter turns, so they swap width and height.
            CHECK(info.width == (code & 1 ? h : w) && info.height == (code & 1 ? w : h));
            for (int q = 0; q < 4; ++q) {
                // Takes the centre of quarter q, away from the borders where JPEG coding mixes
                // colours. For q = 1 that is (48, 12), which code 1 moves to (35, 48), where green
                // is still expected.
                int x = q % 2 ? w * 3 / 4 : w / 4, y = q / 2 ? h * 3 / 4 : h / 4;
                Turned(code, w, h, &x, &y);
                CHECK(Near(PixelOf(path, x, y), kQuarters[q].GetValue()));
            }
        }
        // The original and eight turned copies make 9; under Wine two codes are skipped, which
        // leaves 7. The file four.jpg is created only after this count, so one from an earlier run
        // has to be deleted first.
        CHECK(FilesIn(dir) == (UnderWine() ? 7 : 9));
        CHECK(CopyFileW(original.c_str(), four.c_str(), FALSE));
        // Four quarter turns add up to none. Only turns that never re-encode the pixels can be
        // relied on to give back exactly the original.
        for (int i = 0; i < 4; ++i) CHECK(lib.RotateImage(four.c_str(), 1) == 1);
        if (UnderWine())
            std::printf("  four quarter turns exact: the system's lossless turn, not checked under Wine\n");
        else
            CHECK(SamePixels(four, original));
    });

    Run("CreateThumbnail and ResizeImage fit the box", [&] {
        std::wstring source = P(L"big.png");
        CHECK(lib.CreateImage(source.c_str(), 800, 600) == 1);
        // The tighter side sets the scale: min(120 / 800, 120 / 600) = 0.15, which gives 120x90.
        CHECK(lib.CreateThumbnail(source.c_str(), P(L"thumb.jpg").c_str(), 120, 120) == 1);
        Info t = GetInfo(P(L"thumb.jpg"));
        CHECK(t.width == 120 && t.height == 90);
        WriteHalfTransparentPng(P(L"small.png"), 50, 40);
        // A small image is enlarged to fit: min(100 / 50, 100 / 40) = 2, which gives 100x80.
        CHECK(lib.ResizeImage(P(L"small.png").c_str(), P(L"resized.png").c_str(), 100, 100, -1) == 1);
        Info r = GetInfo(P(L"resized.png"));
        CHECK(r.width == 100 && r.height == 80);
        CHECK((PixelOf(P(L"resized.png"), 95, 40) & 0xFFFFFFu) == 0xFFFFFFu);  // transparency onto white
        CHECK(lib.ResizeImage(P(L"small.png").c_str(), P(L"resized.jpg").c_str(), 100, 100, 25) == 1);
        CHECK(lib.CreateThumbnail(P(L"text.png").c_str(), P(L"thumb2.jpg").c_str(), 120, 120) == 0);
        std::printf("  quality outside 0..100 refused: %s\n", engineOnly);
    });

    Run("WriteImage and ReadImage compose on white", [&] {
        std::wstring base = P(L"base.bmp");
        WriteHalfTransparentPng(P(L"base.png"), 400, 300);
        // A 400x300 image already fits the 400x400 box, so the size stays and the call serves to
        // flatten the transparent half onto white.
        CHECK(lib.ResizeImage(P(L"base.png").c_str(), base.c_str(), 400, 400, -1) == 1);  // red | white
        WriteHalfTransparentPng(P(L"mark.png"), 50, 20);
        // The 50x20 mark at (370, 290) reaches past the right and bottom edges of the base, which
        // must keep its size. The mark's red half covers x from 370 to 394, so (371, 291) turns
        // red where the base was white, while (390, 10) lies above the mark and stays white.
        CHECK(lib.WriteImage(base.c_str(), P(L"mark.png").c_str(), 370, 290, 0) == 1);
        Info b = GetInfo(base);
        CHECK(b.width == 400 && b.height == 300);
        CHECK((PixelOf(base, 371, 291) & 0xFFFFFFu) == 0xFF0000u);
        CHECK((PixelOf(base, 390, 10) & 0xFFFFFFu) == 0xFFFFFFu);
        CHECK((PixelOf(base, 10, 10) & 0xFFFFFFu) == 0xFF0000u);
        // The region starts at x = 30 in a 40x30 image, so only 10 columns and 30 rows of it hold
        // source pixels. Pixel (50, 40) lies beyond them and has to be white.
        CHECK(lib.ReadImage(P(L"half.png").c_str(), P(L"region.png").c_str(), 30, 0, 100, 50) == 1);
        Info r = GetInfo(P(L"region.png"));
        CHECK(r.width == 100 && r.height == 50);
        CHECK((PixelOf(P(L"region.png"), 50, 40) & 0xFFFFFFu) == 0xFFFFFFu);
        CHECK(lib.WriteImage(P(L"text.png").c_str(), P(L"mark.png").c_str(), 0, 0, 0) == 0);
    });

    Run("GetCaptchaImage renders text", [&] {
        std::wstring target = P(L"captcha.png");
        // Wine's GDI+ has neither Arial nor a generic sans-serif family
        // unless Windows fonts are installed; it finds the system's fonts.
        const wchar_t *family = UnderWine() ? L"DejaVu Sans" : L"Arial";
        CHECK(lib.GetCaptchaImage(L"A1b2C3", family, 20, target.c_str()) == 1);
        Info c = GetInfo(target);
        // The bounds are loose because the exact size depends on the font that is installed.
        CHECK(c.width > 40 && c.height > 15);
        CHECK(lib.GetCaptchaImage(L"", family, 20, P(L"captcha2.png").c_str()) == 0);
        CHECK(!Exists(P(L"captcha2.png")));
        CHECK(lib.GetCaptchaImage(L"abc", family, 20, P(L"captcha.txt").c_str()) == 0);
        if (UnderWine()) std::printf("  fallback to the generic family: needs Windows fonts, not checked\n");
        else CHECK(lib.GetCaptchaImage(L"abc", L"No Such Family", 20, P(L"captcha3.png").c_str()) == 1);
    });

    Run("EXIF orientation is applied: pixels come out upright", [&] {
        if (UnderWine()) {
            // Wine's GDI+ exposes no EXIF properties for JPEG files, so the
            // orientation can't be seen there; Windows' GDI+ exposes it.
            std::printf("  skipped under Wine: its GDI+ lists no JPEG properties\n");
            // Leaves only this test's body, and Run then counts it as passed.
            return;
        }
        std::wstring photo = data + L"\\orientation-6.jpg";
        Info i = GetInfo(photo);
        // These are the upright sides: orientation 6 asks for a quarter turn, which swaps the
        // stored ones.
        CHECK(i.result == 1 && i.width == 20 && i.height == 40);
        CHECK(lib.CopyImageEx(photo.c_str(), P(L"upright.png").c_str()) == 1);
        Info u = GetInfo(P(L"upright.png"));
        CHECK(u.width == 20 && u.height == 40);
        // One pixel near each upper corner, red on the right and green on the left, tells the
        // right turn from a missing or opposite one. The limits leave room for JPEG's colour
        // shifts.
        Gdiplus::ARGB corner = PixelOf(P(L"upright.png"), 17, 3), other = PixelOf(P(L"upright.png"), 2, 3);
        CHECK(((corner >> 16) & 0xFF) > 200 && ((corner >> 8) & 0xFF) < 80);
        CHECK(((other >> 8) & 0xFF) > 200);
        Info again = GetInfo(P(L"upright.png"));  // the tag did not travel into the copy
        CHECK(again.width == 20 && again.height == 40);
    });

    Run("GetImageInfo reports 0 for what does not decode", [&] {
        Info i = GetInfo(P(L"text.png"));
        // Since GetInfo starts the outs at -1, zeros here show that the library writes them on
        // failure too.
        CHECK(i.result == 0 && i.width == 0 && i.height == 0 && i.dpi == 0);
        CHECK(lib.GetImageInfo(P(L"blank.png").c_str(), nullptr, nullptr, nullptr) == 1);
    });

    // Runs last so that it covers what every test before it wrote to the work folder.
    Run("no temporary file is left behind", [&] { CHECK(LeftoverTemporaries() == 0); });

    Gdiplus::GdiplusShutdown(token);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
