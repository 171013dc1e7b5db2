// The host command line. Single calls: exit status 0 for result 1, 1 for
// result 0, 2 for a usage error; one line of output and, on failure, why on
// stderr; --help names every export. The batch commands: the same files as
// the single calls, failures listed, folders mapped, Ctrl-C leaving no
// partial file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

// An unset variable gives the bare program name. Two tests need more than a name that a shell
// could find: one reads this path as a file, and one hands it to execv, which does not search
// PATH.
std::string CliPath() {
    const char *cli = std::getenv("LUMETTA_CLI");
    return cli ? cli : "lumetta";
}

// The arguments are taken by value, so the program's name can go in front without changing the
// caller's table. Each env entry has the form NAME=value and is passed on to RunProgram for this
// one run.
ProgramRun CallCli(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
    args.insert(args.begin(), CliPath());
    return RunProgram(args, env);
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A UTF-16 path whose last name holds the byte 0xE9 that is not UTF-8, as a
// host passes it: the lone surrogate U+DCE9.
std::u16string EscapedE9(const std::string &dir, const std::string &before, const std::string &after) {
    // The name is joined from UTF-16 pieces because the lone surrogate has no valid UTF-8 form and
    // so could not be part of the text given to U16. With "caf" and ".png" the last name is c, a,
    // f, U+DCE9, then ".png".
    return U16(dir + "/" + before).str() + char16_t(0xDCE9) + U16(after).str();
}

}  // namespace

TEST(Cli, HelpListsEveryExportWithItsArguments) {
    ProgramRun run = CallCli({"--help"});
    EXPECT_EQ(run.status, 0);
    // The two spaces before and the one after are part of the search, so an export whose name is
    // only the beginning or the end of a longer one is not found in that longer one's line.
    for (const Export &e : DefinedExports()) EXPECT_NE(run.out.find("  " + e.name + " "), std::string::npos) << e.name;
    for (const char *line : {"CreateThumbnail SOURCE TARGET MAXWIDTH MAXHEIGHT",
                             "ReadImage SOURCE TARGET LEFT TOP WIDTH HEIGHT", "GetCaptchaImage TEXT FONTNAME FONTSIZE TARGET"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
}

// The cases share one file and must stay in this order. CreateImage makes it 4 x 3, rotate code 1
// turns it to 3 x 4, and the later copy to a name outside ASCII is expected to be 3 x 4 as well.
TEST(Cli, ExitStatusFollowsTheResult) {
    TempDir dir;
    const std::string image = dir / "blank.png";
    struct Case {
        std::vector<std::string> args;
        // This tells a refusal by the library from one by the command line. -2147483648 still fits
        // a signed 32-bit number, so it is passed on and gives 1, while -2147483649 is a usage
        // error with status 2 in the next test.
        int status;
        std::string out;  // the whole of standard output
    } cases[] = {
        {{"CreateImage", image, "4", "3"}, 0, "1\n"},
        {{"GetImageInfo", image}, 0, "width=4 height=3 resolution=96 result=1\n"},
        {{"RotateImage", image, "1"}, 0, "1\n"},
        {{"GetImageInfo", image}, 0, "width=3 height=4 resolution=96 result=1\n"},
        {{"CreateImage", dir / "blank.txt", "4", "3"}, 1, "0\n"},
        {{"RotateImage", image, "8"}, 1, "0\n"},
        {{"CreateImage", dir / "refused.png", "-2147483648", "3"}, 1, "0\n"},
        {{"GetImageInfo", dir / "missing.png"}, 1, "width=0 height=0 resolution=0 result=0\n"},
        {{"CopyImageEx", image, dir / "fotó ☃.bmp"}, 0, "1\n"},
        {{"GetImageInfo", dir / "fotó ☃.bmp"}, 0, "width=3 height=4 resolution=96 result=1\n"},
        {{"DllMain", "0"}, 0, "1\n"},
        {{"DllMain", "4294967295"}, 0, "1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ProgramRun run = CallCli(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Compared in full, so a stray extra line fails too. A GetImageInfo that fails still
        // prints its line, with zeros in each field.
        EXPECT_EQ(run.out, c.out);
    }
    // The refused calls must leave nothing behind: neither blank.txt nor refused.png may be in the
    // folder, only the created image and its copy.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"blank.png", "fotó ☃.bmp"}));
}

TEST(Cli, UsageErrorsExitTwoWithoutCallingTheLibrary) {
    TempDir dir;
    const std::string target = dir / "out.png";
    // Number cases sit just past the limits: 2147483648 is one above the largest signed 32-bit
    // value and -2147483649 one below the smallest. The run of twenty nines does not fit 64 bits
    // either, so a parser that wraps around would be caught. The text cases hold a stray byte, an
    // encoded surrogate and an overlong form, which UTF-8 forbids.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"NoSuchFunction", target},
        {"createimage", target, "4", "4"},          // names are case-sensitive
        {"CreateImage", target, "4"},               // too few
        {"CreateImage", target, "4", "4", "4"},     // too many
        {"CreateImage", target, "4x", "4"},
        {"CreateImage", target, "", "4"},
        {"CreateImage", target, " 4", "4"},
        {"CreateImage", target, "+4", "4"},
        {"CreateImage", target, "0x10", "4"},
        {"CreateImage", target, "2147483648", "4"},
        {"CreateImage", target, "4", "-2147483649"},
        {"CreateImage", target, "99999999999999999999", "4"},
        // Text, unlike a file name, must be valid UTF-8.
        {"GetCaptchaImage", "bad \xff utf-8", "DejaVu Sans", "12", target},
        {"GetCaptchaImage", "surrogate \xed\xa0\x80", "DejaVu Sans", "12", target},
        {"GetCaptchaImage", "ok", "overlong \xc0\xae", "12", target},
        {"DllMain", "-1"},
    };
    for (const std::vector<std::string> &args : cases) {
        // The first case has no arguments at all, and calling args[0] or back() on an empty vector
        // is undefined, hence the test for empty.
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + args.back());
        ProgramRun run = CallCli(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.empty());
    }
    // Most cases name a target inside this folder, so a call that got through to the library would
    // show here as a file.
    EXPECT_TRUE(dir.List().empty());
}

TEST(Cli, LibraryComesFromTheEnvironmentFirst) {
    TempDir dir;
    // The / binds tighter than the +, so the path is joined first and the variable's name is then
    // put in front of it. A library that can't be found shares status 2 with the usage errors, not
    // the 1 of a failed call.
    ProgramRun missing = CallCli({"DllMain", "1"}, {"LUMETTA_LIBRARY=" + dir / "no-such-library.so"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("LUMETTA_LIBRARY names no file: " + dir / "no-such-library.so"), std::string::npos)
        << missing.err;

    // Here the file exists, so the check for a missing file passes and it is the loading that must
    // fail, with the same status.
    WriteBytes(dir / "not-a-library.so", "plain text");
    EXPECT_EQ(CallCli({"DllMain", "1"}, {"LUMETTA_LIBRARY=" + dir / "not-a-library.so"}).status, 2);

    // Unset, the library the program was built with is used.
    ProgramRun built = CallCli({"DllMain", "1"}, {"LUMETTA_LIBRARY="});
    EXPECT_EQ(built.status, 0) << built.err;
}

TEST(Cli, GetImageInfoReportsTheFileItReads) {
    TempDir dir;
    // The sides differ, so a width and height reported the wrong way round would not match.
    ASSERT_TRUE(WritePng(dir / "wide.png", Blocks(17, 5)));
    ProgramRun run = CallCli({"GetImageInfo", dir / "wide.png"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "width=17 height=5 resolution=96 result=1\n");
}

TEST(Cli, VersionAndHelpForTheBatchCommands) {
    ProgramRun version = CallCli({"--version"});
    EXPECT_EQ(version.status, 0);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a prefix.
    EXPECT_EQ(version.out.rfind("lumetta ", 0), 0u) << version.out;
    // "lumetta " takes 8 characters, so index 8 is the version's first one. A size above 9 leaves
    // room for at least one digit and the newline, and as it is tested first, out[8] is not read
    // from a shorter string.
    EXPECT_TRUE(version.out.size() > 9 && version.out.back() == '\n' && std::isdigit(version.out[8])) << version.out;
    ProgramRun help = CallCli({"thumbnail", "--help"});
    EXPECT_EQ(help.status, 0);
    // 130 is the exit status of an interrupted batch, which the last test of this file provokes.
    for (const char *part : {"thumbnail", "resize", "convert", "--output", "--size", "--quality", "--recursive",
                             "--jobs", "130"})
        EXPECT_TRUE(Contains(help.out, part)) << part;
}

TEST(Cli, FailedCallSaysWhyOnStderr) {
    TempDir dir;
    const std::string image = dir / "blank.png";
    ASSERT_TRUE(WritePng(image, Blocks(8, 6)));
    WriteBytes(dir / "text.png", "not a picture");
    ::mkdir((dir / "folder.png").c_str(), 0755);
    // A photograph whose header says 16000 x 16000 over the few bytes of an
    // 8 x 6 picture, and one cut inside its header.
    const std::string jpeg = dir / "photo.jpg";
    ASSERT_TRUE(WriteJpeg(jpeg, Blocks(8, 6)));
    std::string claiming = *FileContents(jpeg);
    // FF C0 is the marker of a baseline JPEG's frame header. The assertion below has to stop the
    // test when it is absent, because npos would make the offsets that follow meaningless.
    const size_t frame = claiming.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    // After the two marker bytes come two of length and one of precision, so the height is at +5
    // and the width at +7, each with its high byte first. 16000 is 0x3E80, written as 0x3E and
    // then 0x80.
    for (size_t at : {frame + 5, frame + 7}) claiming[at] = char(16000 >> 8), claiming[at + 1] = char(16000 & 255);
    WriteBytes(dir / "claiming.jpg", claiming);
    // Cutting right before the frame header leaves a file that begins as a JPEG but never states
    // its size.
    WriteBytes(dir / "cut.jpg", FileContents(jpeg)->substr(0, frame));
    struct Case {
        std::vector<std::string> args;
        // A part of the message that must occur, not all of it. Several cases break two rules to
        // fix which is told first: code 9 on text.png must give the rotate code, not "not an
        // image". 20000 x 20000 is 400,000,000 pixels, above the limit in the message.
        std::string why;
    } cases[] = {
        {{"GetImageInfo", dir / "missing.png"}, "missing.png: no such file"},
        {{"CopyImageEx", dir / "folder.png", dir / "x.png"}, "folder.png: is a directory"},
        {{"CreateThumbnail", dir / "text.png", dir / "x.png", "4", "4"}, "text.png: not an image"},
        {{"CreateThumbnail", dir / "claiming.jpg", dir / "x.png", "4", "4"},
         "claiming.jpg: declares a picture larger than its bytes can hold"},
        {{"CopyImageEx", dir / "cut.jpg", dir / "x.png"}, "cut.jpg: cut short before its pixel data"},
        {{"CopyImageEx", image, dir / "x.webm"}, "x.webm: unsupported target extension"},
        {{"CreateImage", dir / "no/such/x.png", "4", "4"}, "no such directory: " + dir / "no/such"},
        {{"RotateImage", dir / "text.png", "1"}, "text.png: not an image"},
        // Arguments the library refuses whatever the files hold, said before
        // anything the files show.
        {{"RotateImage", dir / "text.png", "9"}, "ROTATEFLIPTYPE 9 is no rotate code"},
        {{"ResizeImage", image, dir / "x.jpg", "4", "4", "150"}, "COMPRESSION 150 is above 100"},
        {{"ResizeImage", image, dir / "x.webp", "4", "4", "150"}, "COMPRESSION 150 is above 100, which a JPEG or WebP"},
        {{"CreateThumbnail", image, dir / "x.png", "0", "-5"}, "MAXWIDTH 0 and MAXHEIGHT -5"},
        {{"ReadImage", image, dir / "x.png", "0", "0", "0", "4"}, "WIDTH 0: an image's sides are at least 1"},
        {{"CreateImage", dir / "x.png", "20000", "20000"}, "more than the 268,402,689 pixels"},
        {{"GetCaptchaImage", "", "Sans", "12", dir / "x.png"}, "TEXT is empty"},
        {{"GetCaptchaImage", "abc", "Sans", "0", dir / "x.png"}, "FONTSIZE 0"},
        // A side below 1 that a picture of this shape needs: said once the
        // files are found fine.
        {{"ResizeImage", image, dir / "x.png", "0", "4", "-1"},
         "MAXWIDTH 0: the picture's longer side takes the box's side"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ProgramRun run = CallCli(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Contains(run.err, "lumetta: ")) << run.err;
        EXPECT_TRUE(Contains(run.err, c.why)) << run.err;
        // One newline means one line: the reason must be neither repeated nor followed by a second
        // message.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST(Cli, NoLibraryFoundIsSaidOnceWithWhereItLooked) {
    // A copy of the program as if installed without its library: its run
    // path (the build tree's library folder) blanked out to a folder that
    // isn't there, byte for byte, and no library on the system's search path.
    TempDir dir;
    // The copy lies in the temporary folder, so a search relative to the program's own place
    // starts there and not in the build tree.
    const std::string cli = dir / "lumetta";
    std::optional<std::string> program = FileContents(CliPath());
    ASSERT_TRUE(program.has_value());
    const std::string buildDir = LibraryPath().substr(0, LibraryPath().rfind('/'));
    // The replacement is a slash and size() - 1 letters. An empty folder name would make that
    // count wrap around and would match at each position of the program, and a lone "/" would be
    // replaced by itself without end.
    ASSERT_GT(buildDir.size(), 1u);
    // The same length as the original, for example "/a/lib" becomes "/xxxxx". A longer or shorter
    // text would shift the bytes behind it and break the offsets inside the executable.
    const std::string elsewhere = "/" + std::string(buildDir.size() - 1, 'x');
    for (size_t at = program->find(buildDir); at != std::string::npos; at = program->find(buildDir, at))
        program->replace(at, buildDir.size(), elsewhere);
    // A newly written file can't be counted on to be executable, so the mode is set before it is
    // run.
    WriteBytes(cli, *program);
    ::chmod(cli.c_str(), 0755);
    ProgramRun run = RunProgram({cli, "DllMain", "1"}, {"LUMETTA_LIBRARY=", "LD_LIBRARY_PATH="});
    // Clearing LD_LIBRARY_PATH does not turn off the loader's standard folders. Where a library is
    // installed in one, the call succeeds and there is no message to check.
    if (run.status == 0) GTEST_SKIP() << "a Lumetta library is installed on this system";
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // <dir>/../lib/liblumetta.so.1, or the multiarch lib/<triplet>/ of a /usr build.
    EXPECT_TRUE(Contains(run.err, dir.path() + "/../lib/")) << run.err;
    EXPECT_TRUE(Contains(run.err, "/liblumetta.so.1:")) << run.err;
    EXPECT_TRUE(Contains(run.err, "LUMETTA_LIBRARY")) << run.err;
    // The first and the last place of the prefix are the same only if it occurs once.
    EXPECT_EQ(run.err.find("lumetta: "), run.err.rfind("lumetta: ")) << run.err;  // said once
}

TEST(Cli, FileNamesThatAreNotUtf8ReachTheirFile) {
    TempDir dir;
    const std::string bytes = dir / "caf\xE9.png";  // Latin-1, not UTF-8
    // Writing the picture through the raw bytes gives the library a real file to find under the
    // escaped name below.
    ASSERT_TRUE(WritePng(bytes, Blocks(40, 30)));
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;

    // Through the library: U+DCE9 stands for the byte 0xE9, both ways.
    int32_t w = 0, h = 0, dpi = 0;
    // Success alone could come from another file, so the width of 40 is checked as well.
    EXPECT_EQ(lib.GetImageInfo(EscapedE9(dir.path(), "caf", ".png").c_str(), &w, &h, &dpi), 1);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(lib.CopyImageEx(EscapedE9(dir.path(), "caf", ".png").c_str(),
                              EscapedE9(dir.path(), "copy", ".bmp").c_str()),
              1);
    // Read back by its raw name: the surrogate in the target must have become the single byte E9
    // again, not a three-byte encoding of U+DCE9.
    EXPECT_TRUE(ReadPicture(dir / "copy\xE9.bmp").has_value());
    // Any other lone surrogate names no file.
    const std::u16string lone = U16(dir / "caf").str() + char16_t(0xD800) + U16(".png").str();
    EXPECT_EQ(lib.GetImageInfo(lone.c_str(), &w, &h, &dpi), 0);
    // The same bad name as a target, with a source given as plain bytes to U16. The folder listing
    // at the end would show a file made under some substitute name.
    EXPECT_EQ(lib.CopyImageEx(U16(bytes).str().c_str(), lone.c_str()), 0);

    // Through the command line: the argument's bytes as they are.
    ProgramRun info = CallCli({"GetImageInfo", bytes});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, "width=40 height=30 resolution=96 result=1\n");
    // The folder now holds the .png and the .bmp copy made above, so this run has two sources, and
    // both names must keep their byte in the tn_ targets.
    ProgramRun batch = CallCli({"thumbnail", "-s", "16", dir.path()});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(dir.List(),
              (std::vector<std::string>{"caf\xE9.png", "copy\xE9.bmp", "tn_caf\xE9.jpg", "tn_copy\xE9.jpg"}));
}

TEST(Cli, BatchWritesWhatTheSingleCallsWrite) {
    TempDir dir;
    ::mkdir((dir / "in").c_str(), 0755);
    // One picture is wider than tall, one taller than wide, and the third, 20 x 10, is smaller
    // than the boxes asked for, so that each way of fitting a size is compared.
    ASSERT_TRUE(WritePng(dir / "in/wide.png", Blocks(300, 120)));
    ASSERT_TRUE(WriteJpeg(dir / "in/tall.jpg", Blocks(90, 200)));
    ASSERT_TRUE(WritePng(dir / "in/small.png", Blocks(20, 10)));
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    struct Case {
        std::vector<std::string> args;  // after the command's name
        std::string ext;
        // The library call that should give the same file as the batch command. The lambdas
        // capture nothing, which lets them convert to this plain function pointer; the library is
        // therefore handed in as an argument.
        int32_t (*single)(const Lumetta &, const std::u16string &, const std::u16string &);
    } cases[] = {
        {{"thumbnail", "-s", "64x48"}, ".png",
         [](const Lumetta &l, const std::u16string &s, const std::u16string &t) {
             return l.CreateThumbnail(s.c_str(), t.c_str(), 64, 48);
         }},
        {{"resize", "-q", "80", "--size=100"}, ".jpg",
         [](const Lumetta &l, const std::u16string &s, const std::u16string &t) {
             // The batch's quality and the library's compression run in opposite directions: -q 80
             // corresponds to 100 - 80 = 20. The single number in --size=100 stands for both sides
             // of the box.
             return l.ResizeImage(s.c_str(), t.c_str(), 100, 100, 20);
         }},
        {{"resize", "-s", "50"}, ".jpg",
         [](const Lumetta &l, const std::u16string &s, const std::u16string &t) {
             // Without -q the batch must match a call with -1 as its compression.
             return l.ResizeImage(s.c_str(), t.c_str(), 50, 50, -1);
         }},
        {{"convert"}, ".bmp",
         [](const Lumetta &l, const std::u16string &s, const std::u16string &t) {
             return l.CopyImageEx(s.c_str(), t.c_str());
         }},
    };
    int round = 0;
    for (const Case &c : cases) {
        // Each round gets a folder of its own. Two rounds both write .jpg files with the same
        // stems, and a shared folder could let one round's output pass for the other's.
        const std::string out = dir / ("out" + std::to_string(++round));
        SCOPED_TRACE(out);
        std::vector<std::string> args = c.args;
        for (const std::string &a : {std::string("-j"), std::string("2"), std::string("-o"),
                                     out + "/%s" + c.ext, dir / "in"})
            args.push_back(a);
        ProgramRun run = CallCli(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(Contains(run.err, "3 written, 0 failed in ")) << run.err;
        for (const char *stem : {"wide", "tall", "small"}) {
            // The stem is compared with a std::string because two char pointers would be compared
            // by address, not by text.
            const std::string source = dir / "in" + "/" + stem + (stem == std::string("tall") ? ".jpg" : ".png");
            const std::string single = dir / (std::string("single") + c.ext);
            // The file of the single call is written anew for each stem, so it has to be compared
            // before the next turn of the loop.
            ASSERT_EQ(c.single(lib, U16(source).str(), U16(single).str()), 1) << stem;
            // The bytes are compared, not the decoded pictures, so a difference in encoder
            // settings alone fails as well.
            EXPECT_EQ(FileContents(out + "/" + stem + c.ext), FileContents(single)) << stem;
        }
    }
}

TEST(Cli, BatchKeepsGoingPastFailuresAndListsThem) {
    TempDir dir;
    ASSERT_TRUE(WritePng(dir / "a.png", Blocks(40, 30)));
    WriteBytes(dir / "b.png", "not a picture");
    ASSERT_TRUE(WriteJpeg(dir / "c.jpg", Blocks(30, 40)));
    // Taken before the first run, so that the second part can show the source is unchanged byte
    // for byte.
    const std::string original = *FileContents(dir / "c.jpg");
    // The two bad sources stand between the good ones; a batch that stopped at its first failure
    // would never write tn_c.jpg.
    ProgramRun run = CallCli({"thumbnail", "-s", "16", dir / "a.png", dir / "b.png", dir / "nope.png", dir / "c.jpg"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, "lumetta: " + dir / "b.png: not an image in a format the library reads")) << run.err;
    EXPECT_TRUE(Contains(run.err, "lumetta: " + dir / "nope.png: no such file")) << run.err;
    EXPECT_TRUE(Contains(run.err, "2 written, 2 failed in ")) << run.err;
    // Two failures and the closing summary make three lines, so the sources that worked are not
    // listed.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3) << run.err;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.png", "b.png", "c.jpg", "tn_a.jpg", "tn_c.jpg"}));

    // A pattern that names the source itself leaves the source alone.
    run = CallCli({"thumbnail", "-s", "16", "-o", "%s.jpg", dir / "c.jpg", dir / "a.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "lumetta: " + dir / "c.jpg: the target would replace the source")) << run.err;
    EXPECT_EQ(FileContents(dir / "c.jpg"), original);
    EXPECT_TRUE(Exists(dir / "a.jpg"));
}

TEST(Cli, BatchMapsFoldersToTargets) {
    TempDir dir;
    // Parents come before their children in the list because mkdir makes one level at a time.
    for (const char *sub : {"in", "in/sub", "in/sub/deeper", "in/.hidden"}) ::mkdir((dir / sub).c_str(), 0755);
    for (const char *file : {"in/a.png", "in/sub/b.png", "in/sub/deeper/c.png", "in/.hidden/d.png", "in/.e.png"})
        ASSERT_TRUE(WritePng(dir / file, Blocks(30, 20))) << file;
    // A row without arguments runs nothing and looks at one more folder left by the run above it,
    // so the rows can't be reordered freely. In the patterns %s is the source's stem and %% a
    // literal percent sign: "%s_%%.png" turns a.png into "a_%.png". The dot folder and the dot
    // file must get no target in any listing.
    struct Case {
        std::vector<std::string> args;
        std::string folder;  // listed afterwards
        std::vector<std::string> names;
    } cases[] = {
        // With a '/' and -r: the sub-folders are kept below the pattern's folder.
        {{"-r", "-o", dir / "out/%s_%%.png", dir / "in"}, "out", {"a_%.png", "sub"}},
        {{}, "out/sub", {"b_%.png", "deeper"}},
        {{}, "out/sub/deeper", {"c_%.png"}},
        // Without -r only the files directly in the folder.
        {{"-o", dir / "flat/%s.gif", dir / "in"}, "flat", {"a.gif"}},
        // Without a '/' beside each source.
        {{"-rj3", dir / "in"}, "in/sub", {"b.png", "deeper", "tn_b.jpg"}},
        {{}, "in/sub/deeper", {"c.png", "tn_c.jpg"}},
        {{}, "in/.hidden", {"d.png"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        if (!c.args.empty()) {
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), {"thumbnail", "-s", "8"});
            ProgramRun run = CallCli(args);
            EXPECT_EQ(run.status, 0) << run.err;
        }
        EXPECT_EQ(dir.List(c.folder), c.names);
    }
}

TEST(Cli, BatchUsageErrorsExitTwoAndWriteNothing) {
    TempDir dir;
    ASSERT_TRUE(WritePng(dir / "a.png", Blocks(10, 10)));
    const std::string a = dir / "a.png";
    // The -j case without a number leaves the picture's path where the count belongs. Most rows
    // name a picture that exists, so a missing source can't be what stops them.
    const std::vector<std::vector<std::string>> cases = {
        {"thumbnail"},
        {"convert", a},                         // needs -o
        {"thumbnail", "-q", "80", a},           // quality is for resize
        {"convert", "-s", "10", "-o", "%s.png", a},
        {"resize", "-q", "101", a},
        {"thumbnail", "-s", "0", a},
        {"thumbnail", "-s", "12x", a},
        {"thumbnail", "-s", "-5", a},
        {"thumbnail", "-j", "0", a},
        {"thumbnail", "-j", a},
        {"thumbnail", "--frobnicate", a},
        {"thumbnail", "-o", "%d.png", a},
        {"thumbnail", "-o", "out/", a},
        {"thumbnail", "-o", "%s.txt", a},
        {"thumbnail", "--recursive=yes", a},
    };
    for (const std::vector<std::string> &args : cases) {
        // Shows the option and its value where there are any; the short rows have no args[2] to
        // read.
        SCOPED_TRACE(args.size() > 2 ? args[1] + " " + args[2] : args[0]);
        ProgramRun run = CallCli(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.png"}));
}

TEST(Cli, InterruptedBatchStopsCleanly) {
    TempDir dir;
    ::mkdir((dir / "in").c_str(), 0755);
    ASSERT_TRUE(WriteJpeg(dir / "in/0000.jpg", Blocks(640, 480)));
    // The picture is encoded once and its bytes are written under the other names, which is much
    // cheaper than encoding 400 pictures.
    const std::string bytes = *FileContents(dir / "in/0000.jpg");
    constexpr int kFiles = 400;
    for (int i = 1; i < kFiles; ++i) {
        // "in/0001.jpg" takes 11 characters and the end mark, well within the buffer.
        char name[32];
        std::snprintf(name, sizeof name, "in/%04d.jpg", i);
        WriteBytes(dir / name, bytes);
    }
    const std::string out = dir / "out";
    std::vector<std::string> argv = {CliPath(), "thumbnail", "-j", "2", "-s", "200", "-o", out + "/%s.png",
                                     dir / "in"};
    // execv wants an array of char pointers that ends in null. The pointers lead into the strings
    // of argv, so argv must stay alive and unchanged from here on.
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The program is started by hand because the test needs its process id to send a signal while
    // it is still running.
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1), dup2(null, 2);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit leaves the child at once, without running the test
        // program's exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    // A failed fork returns -1, and kill(-1, ...) would signal every process this user may signal,
    // so the test must stop here.
    ASSERT_GT(pid, 0);
    // Interrupted once the first target is there, well before the last.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline keeps a batch that writes nothing from hanging the test; the signal is sent in
    // that case too.
    while (dir.List("out").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program must handle the signal and exit by itself. Being killed by SIGINT would make
    // this false; the 130 below is the usual 128 plus signal number 2.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::vector<std::string> written = dir.List("out");
    EXPECT_FALSE(HasTemporaryFiles(written));
    // Fewer targets than sources shows the batch really was cut off and did not just finish before
    // the signal.
    EXPECT_LT(written.size(), size_t(kFiles));
    for (const std::string &name : written) {
        std::optional<Picture> picture = ReadPicture(out + "/" + name);
        ASSERT_TRUE(picture.has_value()) << name;
        // From 640 x 480 the longer side takes the 200 asked for. Decoding each file that is there
        // shows that none was left half written under its final name.
        EXPECT_EQ(picture->width, 200) << name;
    }
}
