// Single calls: lumetta FUNCTION ARG..., one call of one export, its result
// printed, and when it is 0 why, where the arguments and files tell.
#include "calls.h"

#include <cstdio>

#include "cli.h"
#include "reasons.h"

namespace lumetta::cli {

namespace {

// Runs one library function from the command line. RunSingle converts each argument by its Kind,
// loads the library and passes the looked-up symbol to the table row's call, which casts it to the
// right pointer type, prints the result on stdout and returns it. A result other than 1 goes to
// ExplainFailure, which tries arguments that are wrong for any file, then the files themselves,
// then arguments that are wrong only for some pictures, and stops at the first cause it finds. The
// table and ArgumentProblem share the same argument positions, so they must change together.
int32_t PrintResult(int32_t r) {
    std::printf("%d\n", int(r));
    return r;
}

}  // namespace

constexpr Kind S = Kind::Source, D = Kind::Target, P = Kind::InPlace, T = Kind::Text, I = Kind::Int32;

// In each row, params and kinds run in parallel and the lambda reads a[] by the same positions.
// The name is at once the word typed by the user, the symbol looked up in the library and the key
// ArgumentProblem compares, so its spelling must match the export.
const Function kFunctions[] = {
    {"DllMain", {"REASON"}, {Kind::UInt32},
     "module entry; returns 1 for every reason (0..3: process/thread detach/attach)",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<DllMainFn>(f)(nullptr, uint32_t(a[0].number), nullptr));
     }},
    {"GetImageInfo", {"SOURCE"}, {S},
     "prints width=W height=H resolution=DPI result=R; result 1 when the width is not 0",
     [](void *f, const std::vector<Arg> &a) {
         // Zeroed so that the line below prints defined values even when the export leaves them
         // unwritten.
         int32_t w = 0, h = 0, dpi = 0;
         int32_t r = As<InfoFn>(f)(a[0].Str(), &w, &h, &dpi);
         std::printf("width=%d height=%d resolution=%d result=%d\n", int(w), int(h), int(dpi), int(r));
         return r;
     }},
    {"CreateThumbnail", {"SOURCE", "TARGET", "MAXWIDTH", "MAXHEIGHT"}, {S, D, I, I},
     "thumbnail that fits the box, aspect kept",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<ThumbFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int()));
     }},
    {"RotateImage", {"IMAGE", "ROTATEFLIPTYPE"}, {P, I},
     "rotates/flips the file in place: 0 none, 1 90, 2 180, 3 270 degrees clockwise; 4..7 the same then mirrored",
     [](void *f, const std::vector<Arg> &a) { return PrintResult(As<RotateFn>(f)(a[0].Str(), a[1].Int())); }},
    {"ResizeImage", {"SOURCE", "TARGET", "MAXWIDTH", "MAXHEIGHT", "COMPRESSION"}, {S, D, I, I, I},
     "box-fitted copy on white; COMPRESSION >= 0 saves JPEG (or lossy WebP) quality 100-COMPRESSION",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<ResizeFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int()));
     }},
    {"CopyImageEx", {"SOURCE", "TARGET"}, {S, D}, "copies the image into the format of TARGET's extension",
     [](void *f, const std::vector<Arg> &a) { return PrintResult(As<CopyFn>(f)(a[0].Str(), a[1].Str())); }},
    {"WriteImage", {"IMAGE", "OVERLAY", "LEFT", "TOP", "FILLBEHIND"}, {P, S, I, I, I},
     "draws OVERLAY onto IMAGE at LEFT,TOP and rewrites IMAGE; FILLBEHIND > 0 paints white behind it",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<WriteFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int()));
     }},
    {"ReadImage", {"SOURCE", "TARGET", "LEFT", "TOP", "WIDTH", "HEIGHT"}, {S, D, I, I, I, I},
     "copies a region of SOURCE into TARGET",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(
             As<ReadFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int(), a[5].Int()));
     }},
    {"CreateImage", {"IMAGE", "WIDTH", "HEIGHT"}, {D, I, I}, "writes a blank, fully transparent image",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<CreateFn>(f)(a[0].Str(), a[1].Int(), a[2].Int()));
     }},
    {"GetCaptchaImage", {"TEXT", "FONTNAME", "FONTSIZE", "TARGET"}, {T, T, I, D},
     "renders TEXT into a verification image",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<CaptchaFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Str()));
     }},
};

// The header declares the array without a size, so other code needs this count to walk it.
const size_t kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);

namespace {

// Why the library refuses a call's numbers or text: with `sure`, what it
// refuses whatever the files hold; without, what it refuses for some
// pictures only (a box side below 1, which leaves a picture of one shape
// nothing to fit). "" when neither.
std::string ArgumentProblem(const Function &f, const std::vector<Arg> &a, bool sure) {
    const std::string name = f.name;
    // Gives the parameter's name and its value for a message, such as "MAXWIDTH 0".
    auto number = [&](size_t i) { return std::string(f.params[i]) + " " + std::to_string(a[i].number); };
    if (name == "RotateImage") {
        if (sure && (a[1].number < 0 || a[1].number > 7))
            return number(1) + " is no rotate code: 0..3 turn 0, 90, 180, 270 degrees clockwise, 4..7 also mirror";
    } else if (name == "CreateThumbnail" || name == "ResizeImage") {
        const bool wide = a[2].number >= 1, tall = a[3].number >= 1;
        if (sure && !wide && !tall) return number(2) + " and " + number(3) + ": no picture fits a box without sides";
        // For MAXWIDTH 100 and MAXHEIGHT 0, wide holds and tall does not, so index 3 is chosen and
        // the message names MAXHEIGHT 0. Whether that side matters depends on the picture's shape,
        // hence only a possible cause.
        if (!sure && (!wide || !tall))
            return number(wide ? 3 : 2) +
                   ": the picture's longer side takes the box's side, and one below 1 fits nothing";
        // The name is tested before a[4] is read, because CreateThumbnail has only four arguments.
        // A COMPRESSION of 101 would mean quality -1.
        if (sure && name == "ResizeImage" && a[4].number > 100 && TakesQuality(a[1].path))
            return number(4) + " is above 100, which a JPEG or WebP target refuses (0..100 saves quality 100 - COMPRESSION, "
                               "a negative value the default quality)";
    } else if (name == "ReadImage" || name == "CreateImage") {
        // Index of WIDTH; in both functions HEIGHT is the argument right after it.
        const size_t w = name == "ReadImage" ? 4 : 1;
        if (sure && (a[w].number < 1 || a[w + 1].number < 1))
            return number(a[w].number < 1 ? w : w + 1) + ": an image's sides are at least 1";
#if !defined(_WIN32)
        // Both factors are 32-bit values held as int64_t, so the product can't overflow. 16383 x
        // 16383 is exactly the limit and passes; 20000 x 20000 is 400,000,000 and is reported.
        if (sure && a[w].number * a[w + 1].number > 268402689)
            return number(w) + " x " + number(w + 1) + " is more than the 268,402,689 pixels the library makes";
#endif
    } else if (name == "GetCaptchaImage") {
        if (sure && a[0].text.empty()) return "TEXT is empty: there is nothing to draw";
        if (sure && a[2].number < 1) return number(2) + ": a font's size is at least 1 point";
    }
    // Also reached by functions without a branch above, whose numbers are not judged here.
    return {};
}

// Why the call that returned 0 failed, as far as its arguments and the
// files show it.
void ExplainFailure(const Function &function, const std::vector<Arg> &args, Module library) {
    if (std::string problem = ArgumentProblem(function, args, true); !problem.empty()) {
        std::fprintf(stderr, "lumetta: %s: %s\n", function.name, problem.c_str());
        return;
    }
    const Diagnosis diagnosis = DiagnosisOf(library);
    // An InPlace file is checked in both passes. With a single pass, WriteImage would report that
    // IMAGE can't be written before finding that OVERLAY can't be read.
    for (int pass = 0; pass < 2; ++pass) {  // what is read first, then what is written
        for (size_t i = 0; i < args.size(); ++i) {
            const Kind kind = function.kinds[i];
            std::string problem;
            if (pass == 0 && (kind == Kind::Source || kind == Kind::InPlace))
                problem = SourceProblem(args[i].path, diagnosis);
            else if (pass == 1 && (kind == Kind::Target || kind == Kind::InPlace))
                problem = TargetProblem(args[i].path);
            if (!problem.empty()) {
                std::fprintf(stderr, "lumetta: %s: %s: %s\n", function.name, Shown(args[i].path).c_str(),
                             problem.c_str());
                return;
            }
        }
    }
    // Comes after the file checks because it is only a likely cause: an unreadable source explains
    // the failure better than a box side that may not matter.
    if (std::string problem = ArgumentProblem(function, args, false); !problem.empty()) {
        std::fprintf(stderr, "lumetta: %s: %s\n", function.name, problem.c_str());
        return;
    }
    std::fprintf(stderr, "lumetta: %s returned 0\n", function.name);
}

}  // namespace

int RunSingle(const Function &function, const std::vector<std::string> &args) {
    // args[0] is the function's name, so args must not be empty or the unsigned subtraction wraps.
    // Once the counts agree, the fixed a[] indexes in the table's lambdas are in range.
    if (args.size() - 1 != function.params.size()) {
        std::string expected = std::string(function.name);
        for (const char *p : function.params) expected += std::string(" ") + p;
        return Usage("wrong number of arguments; usage: lumetta " + expected);
    }
    std::vector<Arg> parsed(function.params.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        const std::string &text = args[i + 1];
        const std::string param = function.params[i];
        switch (function.kinds[i]) {
            case Kind::Source:
            case Kind::Target:
            case Kind::InPlace:
                parsed[i].path = PathFromArg(text);
                // The export gets the UTF-16 form, while the path is kept for the checks and
                // messages after a failure. Unlike Text below, a file name is not refused for
                // invalid UTF-8.
                parsed[i].text = PathToUtf16(parsed[i].path);
                break;
            case Kind::Text:
                if (!Utf8ToUtf16(text, &parsed[i].text)) return Usage(param + " is not valid UTF-8 text");
                break;
            case Kind::Int32:
                // The bounds make the later narrowing in Int() lossless: 2147483647 is accepted,
                // 2147483648 is a usage error.
                if (!ParseInteger(text, INT32_MIN, INT32_MAX, &parsed[i].number))
                    return Usage(param + " must be a 32-bit decimal integer");
                break;
            case Kind::UInt32:
                if (!ParseInteger(text, 0, UINT32_MAX, &parsed[i].number))
                    return Usage(param + " must be an unsigned 32-bit decimal integer");
                break;
        }
    }
    std::string error;
    // Loaded only after all arguments have parsed, so a mistyped command line is reported without
    // needing the library. It is not unloaded here, since ExplainFailure still calls into it.
    Module library = LoadLumetta(&error);
    if (!library) return Usage(error);
    void *symbol = Symbol(library, function.name);
    if (!symbol) return Usage(std::string("the library has no function ") + function.name);
    int32_t result = function.call(symbol, parsed);
    // Pushes the result out before anything goes to stderr, so that it comes first when both
    // streams end up in one place; redirected stdout is usually buffered.
    std::fflush(stdout);
    // The export's 1 becomes exit status 0; any other result becomes kExitFailed.
    if (result == 1) return 0;
    ExplainFailure(function, parsed, library);
    return kExitFailed;
}

}  // namespace lumetta::cli
