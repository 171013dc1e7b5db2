// The library's boundary as a host meets it: exactly the exports of
// include/lumetta.def and the two functions of the diagnosis (which only
// this system's library has), each found by name, and a module entry that
// says yes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/lumetta_host.h"

using namespace lumetta::test;

TEST(Exports, DynamicSymbolTableHoldsExactlyTheDefinedNames) {
    std::vector<Export> defined = DefinedExports();
    ASSERT_EQ(defined.size(), 10u) << "include/lumetta.def lists the ten exports";
    std::set<std::string> wanted;
    std::set<int> ordinals;
    for (const Export &e : defined) {
        wanted.insert(e.name);
        EXPECT_TRUE(ordinals.insert(e.ordinal).second) << "ordinal " << e.ordinal << " used twice";
    }
    wanted.insert({"LumettaDiagnoseFile", "LumettaDiagnosisText"});

    ProgramRun nm = RunProgram({"nm", "-D", "--defined-only", LibraryPath()});
    ASSERT_EQ(nm.status, 0) << nm.err;
    std::set<std::string> found;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        EXPECT_EQ(type, "T") << line << ": exports are functions";
        EXPECT_TRUE(found.insert(name).second) << name << " listed twice";
    }
    EXPECT_EQ(found, wanted) << nm.out;
}

TEST(Exports, EveryDefinedNameResolvesByName) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    for (const Export &e : DefinedExports()) EXPECT_NE(LookUp(e.name.c_str()), nullptr) << e.name;
}

TEST(Exports, DllMainReturnsOneForEveryReason) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    // Process detach, process attach, thread attach, thread detach, and a
    // reason no loader sends.
    for (uint32_t reason : {0u, 1u, 2u, 3u, 99u}) {
        int dummy = 0;
        EXPECT_EQ(lib.DllMain(&dummy, reason, nullptr), 1) << reason;
        EXPECT_EQ(lib.DllMain(nullptr, reason, &dummy), 1) << reason;
    }
}
