/*
 * Runs child_probe.exe through win::RunChildProcess and checks what comes back: the arguments and
 * environment as the child saw them, exit codes with both output streams, the kept end of long
 * output, and the start error for a missing program. RunProbe fills a TChildProcessLaunch and
 * passes a callback that never asks to stop. The grow test passes its own callback instead, which
 * receives the watched file's size and ends the run by returning true. CurrentFileSize is also
 * checked on its own.
 */
#include "win/ChildProcess.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/AppProcess.h"
#include "support/WinTestFiles.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;

std::wstring Probe() { return TestBinFolder() + L"child_probe.exe"; }

win::TChildProcessOutcome RunProbe(std::vector<String> arguments,
                                   std::vector<std::pair<String, String>> environment = {}) {
    win::TChildProcessLaunch launch;
    launch.Program = Probe();
    launch.Arguments = std::move(arguments);
    launch.Environment = std::move(environment);
    // The callback always returns false, so these runs end only when the probe exits by itself.
    return win::RunChildProcess(launch, [](std::optional<uint64_t>) { return false; });
}

TEST(ChildProcess, ArgumentsArriveWholeAndTheSecretOnlyThroughTheEnvironment) {
    // Each entry is a quoting case: an empty argument, spaces, a trailing backslash, embedded
    // quotes, backslashes before a quote, and doubled backslashes before a space.
    const std::vector<String> arguments = {
        L"-Fc", L"", L"two words", L"C:\\Program Files\\", L"say \"hi\"", L"a\\\"b", L"a\\\\b c",
        L"host='db 1' port=5432 sslmode=verify-full", L"ação \\\\server\\share\\x.dump",
    };
    const String secret = L"s3 cr\"et\\";
    // The parent's own value must not reach the child through the launch's empty value, so the
    // child reports <unset>; the variable is cleared again after the run.
    SetEnvironmentVariableW(L"TARPELO_PROBE_GONE", L"present");
    std::vector<String> all = {L"args"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const win::TChildProcessOutcome outcome =
        RunProbe(all, {{L"TARPELO_PROBE_SECRET", secret}, {L"TARPELO_PROBE_GONE", L""}});
    SetEnvironmentVariableW(L"TARPELO_PROBE_GONE", nullptr);

    ASSERT_FALSE(outcome.Cancelled);
    ASSERT_EQ(outcome.ExitCode, 0u) << Utf16ToUtf8(outcome.Output);
    String expected;
    for (const String& a : arguments) expected += L"[" + a + L"]\n";
    // Everything before "line:" is the bracketed argument list, so it must equal the arguments in
    // order.
    const size_t lineAt = outcome.Output.find(L"line:");
    ASSERT_NE(lineAt, String::npos) << Utf16ToUtf8(outcome.Output);
    EXPECT_EQ(outcome.Output.substr(0, lineAt), expected);
    const String line = outcome.Output.substr(lineAt, outcome.Output.find(L'\n', lineAt) - lineAt);
    // The secret has a space, a quote and a trailing backslash; it must be missing from the
    // command line yet arrive whole through the environment.
    EXPECT_EQ(line.find(L"s3 cr"), String::npos) << "the secret is on the command line: " << Utf16ToUtf8(line);
    EXPECT_NE(outcome.Output.find(L"secret:" + secret + L"\n"), String::npos) << Utf16ToUtf8(outcome.Output);
    EXPECT_NE(outcome.Output.find(L"gone:<unset>\n"), String::npos) << Utf16ToUtf8(outcome.Output);
}

TEST(ChildProcess, ExitCodeAndBothStreamsComeBack) {
    // The last code is above INT_MAX, so all 32 bits must survive the probe's int return and the
    // outcome's uint32_t.
    const uint32_t codes[] = {0, 1, 2, 255, 3221225477u};
    for (size_t i = 0; i < std::size(codes); ++i) {
        const win::TChildProcessOutcome outcome = RunProbe({L"exit", std::to_wstring(codes[i])});
        EXPECT_FALSE(outcome.Cancelled) << "row " << i;
        EXPECT_EQ(outcome.ExitCode, codes[i]) << "row " << i;
        EXPECT_NE(outcome.Output.find(L"out\n"), String::npos) << "row " << i << ": " << Utf16ToUtf8(outcome.Output);
        EXPECT_NE(outcome.Output.find(L"err\n"), String::npos) << "row " << i << ": " << Utf16ToUtf8(outcome.Output);
    }
}

TEST(ChildProcess, LongOutputKeepsItsEnd) {
    // About 1.3 MB: far more than the pipe holds, so the child only ends when it is read.
    const win::TChildProcessOutcome outcome = RunProbe({L"flood", L"100000"});
    ASSERT_EQ(outcome.ExitCode, 0u);
    // 100000 lines are about 1.3 MB, yet exactly 64 * 1024 characters are kept, and the tail check
    // shows they are the last ones.
    EXPECT_EQ(outcome.Output.size(), 64u * 1024);
    const String tail = L"line 99999\nline 100000\n";
    ASSERT_GE(outcome.Output.size(), tail.size());
    EXPECT_EQ(outcome.Output.substr(outcome.Output.size() - tail.size()), tail);
}

TEST(ChildProcess, WatchedFileGrowsAndTheChildStopsWhenAsked) {
    TempFolder dir(L"child");
    const std::wstring file = dir / L"copy.dump";
    win::TChildProcessLaunch launch;
    launch.Program = Probe();
    launch.Arguments = {L"grow", file};
    launch.WatchedFile = file;
    std::vector<uint64_t> sizes;
    const DWORD started = GetTickCount();
    const win::TChildProcessOutcome outcome = win::RunChildProcess(launch, [&](std::optional<uint64_t> size) {
        if (size) sizes.push_back(*size);
        // Stopped once it has shown growth, or after 20 s whatever happened.
        return (size && *size >= 512 * 1024) || GetTickCount() - started > 20000;
    });
    EXPECT_TRUE(outcome.Cancelled);
    // A cancelled run reports ERROR_CANCELLED, not the child's own exit code.
    EXPECT_EQ(outcome.ExitCode, static_cast<uint32_t>(ERROR_CANCELLED));
    ASSERT_FALSE(sizes.empty());
    EXPECT_GE(sizes.back(), 512u * 1024) << "the size never reached 512 KiB";
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_LE(sizes[i - 1], sizes[i]) << "poll " << i;
    EXPECT_LT(sizes.front(), sizes.back()) << "no growth was seen";
    // It really ended: its file is no longer held open for writing.
    const uint64_t after = win::CurrentFileSize(file).value_or(0);
    // The probe appends every 20 ms, so 300 ms without change means nothing is writing any more.
    Sleep(300);
    EXPECT_EQ(win::CurrentFileSize(file).value_or(0), after);
}

TEST(ChildProcess, MissingProgramNamesItself) {
    TempFolder dir(L"child");
    win::TChildProcessLaunch launch;
    launch.Program = dir / L"pg_dump.exe";
    try {
        win::RunChildProcess(launch, nullptr);
        FAIL() << "no error";
    } catch (const win::EProcessStartError& e) {
        // The message must quote the program's path, and Cause must name the API that failed.
        EXPECT_NE(e.Message().find(L"\"" + launch.Program + L"\""), String::npos) << Utf16ToUtf8(e.Message());
        EXPECT_NE(e.Cause.find(L"CreateProcessW"), String::npos) << Utf16ToUtf8(e.Cause);
    }
}

TEST(ChildProcess, SizeOfAMissingFileIsNothing) {
    TempFolder dir(L"child");
    // A missing file gives no value rather than zero; an existing file gives its byte count.
    EXPECT_FALSE(win::CurrentFileSize(dir / L"none").has_value());
    WriteWholeFile(dir / L"five", "12345");
    EXPECT_EQ(win::CurrentFileSize(dir / L"five"), std::optional<uint64_t>(5));
}

}  // namespace
}  // namespace tarpelo
