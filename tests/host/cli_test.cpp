// The host command line: exit status 0 for result 1, 1 for result 0, 2 for
// a usage error; one line of output; --help names every export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

std::string CliPath() {
    const char *cli = std::getenv("LUMETTA_CLI");
    return cli ? cli : "lumetta";
}

ProgramRun CallCli(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
    args.insert(args.begin(), CliPath());
    return RunProgram(args, env);
}

}  // namespace

TEST(Cli, HelpListsEveryExportWithItsArguments) {
    ProgramRun run = CallCli({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const Export &e : DefinedExports()) EXPECT_NE(run.out.find("  " + e.name + " "), std::string::npos) << e.name;
    for (const char *line : {"CreateThumbnail SOURCE TARGET MAXWIDTH MAXHEIGHT",
                             "ReadImage SOURCE TARGET LEFT TOP WIDTH HEIGHT", "GetCaptchaImage TEXT FONTNAME FONTSIZE TARGET"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
}

TEST(Cli, ExitStatusFollowsTheResult) {
    TempDir dir;
    const std::string image = dir / "blank.png";
    struct Case {
        std::vector<std::string> args;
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
        EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"blank.png", "fotó ☃.bmp"}));
}

TEST(Cli, UsageErrorsExitTwoWithoutCallingTheLibrary) {
    TempDir dir;
    const std::string target = dir / "out.png";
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
        {"CreateImage", "bad \xff utf-8.png", "4", "4"},
        {"CreateImage", "surrogate \xed\xa0\x80.png", "4", "4"},
        {"CreateImage", "overlong \xc0\xae.png", "4", "4"},
        {"DllMain", "-1"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + args.back());
        ProgramRun run = CallCli(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_TRUE(dir.List().empty());
}

TEST(Cli, LibraryComesFromTheEnvironmentFirst) {
    TempDir dir;
    ProgramRun missing = CallCli({"DllMain", "1"}, {"LUMETTA_LIBRARY=" + dir / "no-such-library.so"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no-such-library.so"), std::string::npos) << missing.err;

    WriteBytes(dir / "not-a-library.so", "plain text");
    EXPECT_EQ(CallCli({"DllMain", "1"}, {"LUMETTA_LIBRARY=" + dir / "not-a-library.so"}).status, 2);

    // Unset, the library the program was built with is used.
    ProgramRun built = CallCli({"DllMain", "1"}, {"LUMETTA_LIBRARY="});
    EXPECT_EQ(built.status, 0) << built.err;
}

TEST(Cli, GetImageInfoReportsTheFileItReads) {
    TempDir dir;
    ASSERT_TRUE(WritePng(dir / "wide.png", Blocks(17, 5)));
    ProgramRun run = CallCli({"GetImageInfo", dir / "wide.png"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "width=17 height=5 resolution=96 result=1\n");
}
