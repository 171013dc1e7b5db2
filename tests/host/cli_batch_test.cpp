// The batch commands run again over the same inputs: what an earlier run
// wrote is not taken as a source, --skip-existing keeps the targets that are
// there, a clash names both sources, and --fit-inside holds both sides of
// the box.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

ProgramRun Batch(std::vector<std::string> args) {
    const char *cli = std::getenv("LUMETTA_CLI");
    args.insert(args.begin(), cli ? cli : "lumetta");
    return RunProgram(args);
}

std::string Size(const std::string &path) {
    std::optional<Picture> picture = ReadPicture(path);
    return picture ? std::to_string(picture->width) + "x" + std::to_string(picture->height) : "none";
}

}  // namespace

TEST(CliBatch, ASecondRunTakesNoOutputOfTheFirst) {
    TempDir dir;
    ::mkdir((dir / "in").c_str(), 0755);
    ASSERT_TRUE(WritePng(dir / "in/a.png", Blocks(40, 30)));
    ASSERT_TRUE(WriteJpeg(dir / "in/b.jpg", Blocks(30, 40)));
    struct Case {
        std::vector<std::string> args;  // after "thumbnail -s 16"
        std::string folder;             // listed after each of the two runs
        std::vector<std::string> names;
    } cases[] = {
        // Beside the sources, the folder given...
        {{dir / "in"}, "in", {"a.png", "b.jpg", "tn_a.jpg", "tn_b.jpg"}},
        // ...and its files named one by one, as a shell's "in/*" gives them.
        {{dir / "in/a.png", dir / "in/b.jpg", dir / "in/tn_a.jpg", dir / "in/tn_b.jpg"},
         "in",
         {"a.png", "b.jpg", "tn_a.jpg", "tn_b.jpg"}},
        // Into a folder below the input, which -r walks into on the second run.
        {{"-r", "-o", dir / "in/small/%s.png", dir / "in"}, "in/small", {"a.png", "b.png", "tn_a.png", "tn_b.png"}},
    };
    for (const Case &c : cases) {
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(c.args.back() + " run " + std::to_string(run + 1));
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), {"thumbnail", "-s", "16"});
            ProgramRun result = Batch(args);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(dir.List(c.folder), c.names);
        }
    }
}

TEST(CliBatch, SkipExistingKeepsWhatIsThereAndCountsIt) {
    TempDir dir;
    for (const char *name : {"a.png", "b.png", "c.png"}) ASSERT_TRUE(WritePng(dir / name, Blocks(40, 30)));
    ::mkdir((dir / "out").c_str(), 0755);
    WriteBytes(dir / "out/b.jpg", "made by an earlier run");
    const std::vector<std::string> args = {"thumbnail", "--skip-existing", "-o", dir / "out/%s.jpg",
                                           dir / "a.png", dir / "b.png", dir / "c.png"};
    ProgramRun run = Batch(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("2 written, 1 skipped, 0 failed in "), std::string::npos) << run.err;
    EXPECT_EQ(FileContents(dir / "out/b.jpg"), "made by an earlier run");
    EXPECT_EQ(Size(dir / "out/a.jpg"), "40x30");
    // Without the option every target is written again.
    run = Batch({"thumbnail", "-o", dir / "out/%s.jpg", dir / "b.png"});
    EXPECT_NE(run.err.find("1 written, 0 failed in "), std::string::npos) << run.err;
    EXPECT_EQ(Size(dir / "out/b.jpg"), "40x30");
}

TEST(CliBatch, AClashNamesTheSourceThatKeepsTheTarget) {
    TempDir dir;
    ASSERT_TRUE(WriteJpeg(dir / "x.jpg", Blocks(40, 30)));
    ASSERT_TRUE(WritePng(dir / "x.png", Blocks(40, 30)));
    ProgramRun run = Batch({"thumbnail", "-s", "16", dir / "x.jpg", dir / "x.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("lumetta: " + dir / "x.png: its target " + dir / "tn_x.jpg" +
                           " is already the target of " + dir / "x.jpg\n"),
              std::string::npos)
        << run.err;
}

TEST(CliBatch, FitInsideHoldsBothSidesOfTheBox) {
    TempDir dir;
    ASSERT_TRUE(WritePng(dir / "wide.png", Blocks(1200, 800)));
    ASSERT_TRUE(WritePng(dir / "tall.png", Blocks(333, 1000)));
    ASSERT_TRUE(WritePng(dir / "near.png", Blocks(1001, 999)));
    ASSERT_TRUE(WritePng(dir / "small.png", Blocks(100, 150)));
    struct Case {
        std::string command, size, source;
        bool inside;
        std::string want;
    } cases[] = {
        // The library's rule: the longer side takes the box's side.
        {"thumbnail", "400x100", "wide", false, "400x266"},
        {"thumbnail", "400x100", "wide", true, "150x100"},
        {"thumbnail", "100x100", "wide", true, "100x66"},  // 66.67 truncated by the library
        {"thumbnail", "400x100", "tall", true, "33x100"},
        // 99.8 truncated would be 99: the width is given one pixel more.
        {"thumbnail", "400x100", "near", true, "101x100"},
        // A thumbnail that fits keeps its size; a resize grows to the box.
        {"thumbnail", "100x200", "small", false, "133x200"},
        {"thumbnail", "100x200", "small", true, "100x150"},
        {"resize", "400x300", "small", true, "200x300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command + " " + c.size + " " + c.source + (c.inside ? " --fit-inside" : ""));
        std::vector<std::string> args = {c.command, "-s", c.size, "-o", dir / "out/%s.png", dir / (c.source + ".png")};
        if (c.inside) args.push_back("--fit-inside");
        ProgramRun run = Batch(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Size(dir / ("out/" + c.source + ".png")), c.want);
    }
    EXPECT_EQ(Batch({"convert", "--fit-inside", "-o", "%s.bmp", dir / "wide.png"}).status, 2);
}

TEST(CliBatch, RowsMissingAreAWarningOrWithTheOptionAFailure) {
    // The library's diagnosis tells them; a library without it (Lumetta.dll)
    // gives no warning, and the option is a usage error.
    const char *library = std::getenv("LUMETTA_LIBRARY");
    void *handle = library ? dlopen(library, RTLD_NOW | RTLD_LOCAL) : nullptr;
    const bool diagnoses = handle && dlsym(handle, "LumettaDiagnoseFile");
    if (handle) dlclose(handle);
    TempDir dir;
    ASSERT_TRUE(WriteJpeg(dir / "j.jpg", Noise(64, 64)));
    ASSERT_TRUE(WritePng(dir / "p.png", Noise(64, 64)));
    for (const char *name : {"j.jpg", "p.png"}) {
        const std::string bytes = *FileContents(dir / name);
        WriteBytes(dir / ("cut_" + std::string(name)), bytes.substr(0, bytes.size() * 2 / 3));
    }
    const std::vector<std::string> sources = {dir / "j.jpg", dir / "p.png", dir / "cut_j.jpg", dir / "cut_p.png"};
    std::vector<std::string> args = {"thumbnail", "-s", "32", "-o", dir / "out/%s_thumb.png"};
    args.insert(args.end(), sources.begin(), sources.end());
    ProgramRun run = Batch(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("4 written, 0 failed in "), std::string::npos) << run.err;
    for (const std::string &source : sources) {
        const bool cut = source.find("cut_") != std::string::npos;
        EXPECT_EQ(run.err.find("lumetta: " + source + ": warning: ") != std::string::npos, cut && diagnoses)
            << source << "\n" << run.err;
    }

    args.insert(args.begin() + 1, "--fail-on-missing-rows");
    args[5] = dir / "strict/%s_thumb.png";
    run = Batch(args);
    if (!diagnoses) {
        EXPECT_EQ(run.status, 2) << run.err;
        return;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("2 written, 2 failed in "), std::string::npos) << run.err;
    EXPECT_EQ(dir.List("strict"), (std::vector<std::string>{"j_thumb.png", "p_thumb.png"}));
}
