// Tarpelo.com in front of a stand-in program of the same name: arguments, working folder,
// output and exit code pass through.
#include <gtest/gtest.h>

#include "support/AppProcess.h"
#include "support/CommandRun.h"
#include "support/WinTestFiles.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

class TarpeloCom : public ::testing::Test {
protected:
    void SetUp() override {
        // The companion must be built beside the test program.
        ASSERT_TRUE(PathExists(TestBinFolder() + L"Tarpelo.com"));
        CreateDirectoryW((dir / L"pasta com espaço").c_str(), nullptr);
        CreateDirectoryW((dir / L"chamador").c_str(), nullptr);
        // The companion goes in as Probe.com under a folder with a blank in its name, beside the
        // probe copied as Probe.exe; it is expected to start the program of its own name from its
        // own folder.
        CopyFileW((TestBinFolder() + L"Tarpelo.com").c_str(), com.c_str(), FALSE);
        CopyFileW((TestBinFolder() + L"com_probe.exe").c_str(), (dir / L"pasta com espaço\\Probe.exe").c_str(), FALSE);
    }
    TempFolder dir{L"com"};
    const std::wstring com = dir / L"pasta com espaço\\Probe.com";
};

TEST_F(TarpeloCom, RelaysArgumentsOutputAndExitCode) {
    const std::wstring caller = dir / L"chamador";
    struct Row { std::wstring args; DWORD exitCode; std::string argsSeen; size_t extra; };
    // The last row asks for a million extra bytes, more than a pipe holds, so all of them arriving
    // shows the output is relayed while the program still writes.
    const Row rows[] = {
        {L" 0", 0, "args:[0]", 0},
        {L" 1 0 /executar", 1, "args:[1][0][/executar]", 0},
        {L"  3 0 \"/relatorio:C:\\a b\\r.json\" -?", 3, "args:[3][0][/relatorio:C:\\a b\\r.json][-?]", 0},
        {L" 250 1000000", 250, "args:[250][1000000]", 1000000},  // more than a pipe holds
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // The working folder is the caller's folder, not the program's; the probe reports the
        // folder it ran in, so a match shows the folder was passed on.
        const CommandOutcome out = RunCommand(com, L"\"" + com + L"\"" + rows[i].args, caller);
        EXPECT_EQ(out.exitCode, rows[i].exitCode) << "row " << i;
        // After its arguments and folder, the probe writes its accented line through Utf16ToUtf8,
        // so the bytes expected here are UTF-8.
        const std::string expected = rows[i].argsSeen + "\ncwd:" + Utf16ToUtf8(caller) +
                                     "\na\xc3\xa7\xc3\xa3o conclu\xc3\xad" "da \xe2\x9c\x93\n" + std::string(rows[i].extra, 'x');
        // Sizes are compared first so a truncated million-byte output fails with a short message;
        // the full comparison prints only 300 characters.
        EXPECT_EQ(out.output.size(), expected.size()) << "row " << i;
        EXPECT_TRUE(out.output == expected) << "row " << i << ": " << out.output.substr(0, 300);
    }
}

TEST_F(TarpeloCom, UnquotedNameAndNoArguments) {
    // A path with no blank, run with no arguments, so the probe sees none and prints "args:" and a
    // line break.
    const std::wstring shortCom = dir / L"P.com";
    CopyFileW(com.c_str(), shortCom.c_str(), FALSE);
    CopyFileW((dir / L"pasta com espaço\\Probe.exe").c_str(), (dir / L"P.exe").c_str(), FALSE);
    const CommandOutcome out = RunCommand(shortCom, shortCom, dir.path());
    EXPECT_EQ(out.exitCode, 0u);
    EXPECT_EQ(out.output.substr(0, 6), "args:\n");
}

// A Ctrl+C is never lost while the program starts: its cancel event exists, unset, before the
// program's first instruction, so the handler always has an event to set.
TEST_F(TarpeloCom, CancelEventExistsBeforeTheProgramRuns) {
    // With "evento" the probe reports whether its cancel event already existed and whether it was
    // set.
    const CommandOutcome out = RunCommand(com, L"\"" + com + L"\" evento", dir.path());
    EXPECT_EQ(out.exitCode, 0u);
    EXPECT_EQ(out.output, "evento:existe");
}

TEST_F(TarpeloCom, ProgramMissingBesideIt) {
    const std::wstring lonely = dir / L"Sozinho.com";
    CopyFileW(com.c_str(), lonely.c_str(), FALSE);
    const CommandOutcome out = RunCommand(lonely, L"\"" + lonely + L"\" /executar", dir.path());
    // With no Sozinho.exe beside it, the companion exits with 2 and names the program it could not
    // start.
    EXPECT_EQ(out.exitCode, 2u);
    EXPECT_NE(out.output.find("N\xc3\xa3o foi poss\xc3\xadvel iniciar \"" + Utf16ToUtf8(dir / L"Sozinho.exe") + "\""),
              std::string::npos)
        << out.output;
}

}  // namespace
}  // namespace tarpelo
