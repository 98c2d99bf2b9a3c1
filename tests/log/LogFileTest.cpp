// The log file under Wine: where it goes, rollover, two processes writing at once.
#include "log/LogFile.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/Paths.h"
#include "core/Sha256.h"
#include "support/AppProcess.h"
#include "support/WinTestFiles.h"

namespace tarpelo {
namespace {

using namespace tarpelo::testing;
using log::TLogFile;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The events of a log's text; an empty optional for a line that does not read back.
std::vector<std::optional<log::TParsedEvent>> Events(const std::string& text) {
    std::vector<std::optional<log::TParsedEvent>> events;
    for (const std::string& line : Lines(text)) {
        const auto parsed = log::ParseLogLine(line);
        events.push_back(parsed ? log::ParseLogEvent(parsed->Event) : std::nullopt);
    }
    return events;
}

int FieldNumber(const log::TParsedEvent& e, const char* key) { return std::stoi(std::string(e.Field(key).value_or("-1"))); }

TEST(LogFile, AppendsStampedLinesBesideTheGivenFolder) {
    TempFolder dir(L"log");
    {
        TLogFile file(dir.path(), dir / L"fallback");
        file.Write("um k=1");
        file.Write("dois texto=\"a\\nb\"");
        EXPECT_FALSE(file.Failed());
        EXPECT_EQ(file.Path(), dir / L"Tarpelo.log");
    }
    TLogFile again(dir.path(), dir / L"fallback");
    again.Write("tres");
    again.Flush();  // written by the log's own thread
    const std::vector<std::string> lines = Lines(ReadWholeFile(dir / L"Tarpelo.log"));
    ASSERT_EQ(lines.size(), 3u);
    const char* events[] = {"um k=1", "dois texto=\"a\\nb\"", "tres"};
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto parsed = log::ParseLogLine(lines[i]);
        ASSERT_TRUE(parsed) << "line " << i << ": " << lines[i];
        EXPECT_EQ(parsed->Event, events[i]) << "line " << i;
        EXPECT_EQ(parsed->ProcessId, GetCurrentProcessId()) << "line " << i;
        EXPECT_EQ(lines[i].back(), '\r') << "line " << i;  // CRLF, as Notepad expects
    }
    EXPECT_FALSE(PathExists(dir / L"fallback"));
}

// Another program holding the log (here: its mutex, taken by this test through the same name)
// does not hold the run back: Write returns at once, and the lines follow once it is released.
TEST(LogFile, WriteDoesNotWaitForTheFile) {
    TempFolder dir(L"log");
    TLogFile file(dir.path(), L"");
    file.Write("primeira");
    file.Flush();
    // The mutex the file uses, found by trying the names it can have: it is named after the
    // path folded to lower case.
    String folded = dir / L"Tarpelo.log";
    CharLowerBuffW(folded.data(), static_cast<DWORD>(folded.size()));
    const String name = L"Tarpelo.log." + Utf8ToUtf16(Sha256Hex(Utf16ToUtf8(folded)).substr(0, 32));
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Global\\" + name).c_str());
    if (!mutex) mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Local\\" + name).c_str());
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    for (int i = 0; i < 100; ++i) file.Write("linha n=" + std::to_string(i));  // would take 500 s inline
    EXPECT_EQ(Lines(ReadWholeFile(dir / L"Tarpelo.log")).size(), 1u);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    file.Flush();
    EXPECT_EQ(Lines(ReadWholeFile(dir / L"Tarpelo.log")).size(), 101u);
}

TEST(LogFile, StampIsTheLocalTimeNow) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const long long utcMs =
        static_cast<long long>(((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000) -
        11644473600000LL;
    TIME_ZONE_INFORMATION zone;
    const DWORD kind = GetTimeZoneInformation(&zone);
    const int bias = zone.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : kind == TIME_ZONE_ID_STANDARD ? zone.StandardBias : 0);
    const log::TLogTime local = log::LocalNow();
    EXPECT_EQ(local.OffsetMinutes, -bias);
    EXPECT_LT(std::llabs(local.UtcMilliseconds() - utcMs), 5000) << log::FormatLogTime(local);
}

TEST(LogFile, GoesToTheFallbackWhenTheFolderCannotBeWritten) {
    TempFolder dir(L"log");
    // A folder where the log's name is taken by a folder: no file can be opened there.
    CreateDirectoryW((dir / L"app").c_str(), nullptr);
    CreateDirectoryW((dir / L"app\\Tarpelo.log").c_str(), nullptr);
    const std::wstring fallback = dir / L"Local\\Tarpelo";  // created on demand, parents too
    TLogFile file(dir / L"app", fallback);
    file.Write("um");
    file.Write("dois");
    EXPECT_FALSE(file.Failed());
    EXPECT_EQ(file.Path(), fallback + L"\\Tarpelo.log");
    EXPECT_EQ(Lines(ReadWholeFile(fallback + L"\\Tarpelo.log")).size(), 2u);
}

TEST(LogFile, WritableNowhereIsRememberedAndNeverThrows) {
    TempFolder dir(L"log");
    WriteWholeFile(dir / L"file", "x");
    // Both folders lie under a file: neither can exist.
    TLogFile file(dir / L"file\\a", dir / L"file\\b");
    file.Write("um");
    EXPECT_TRUE(file.Failed());
    EXPECT_NE(file.FailureReason().find(dir / L"file\\b\\Tarpelo.log"), String::npos) << Utf16ToUtf8(file.FailureReason());
    EXPECT_EQ(file.Path(), L"");
}

TEST(LogFile, FallbackFolderFollowsLocalAppData) {
    wchar_t old[1024] = L"";
    const bool had = GetEnvironmentVariableW(L"LOCALAPPDATA", old, 1024) > 0;
    SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Perfil\\AppData\\Local");
    const String folder = log::FallbackLogFolder();
    SetEnvironmentVariableW(L"LOCALAPPDATA", had ? old : nullptr);
    EXPECT_EQ(folder, L"C:\\Perfil\\AppData\\Local\\Tarpelo");
}

// Lines numbered in order through files of 1,000 bytes: the current file and one old file,
// each within the size, the old one holding the lines just before the current one's.
TEST(LogFile, RollsOverKeepingOneOldFile) {
    TempFolder dir(L"log");
    TLogFile file(dir.path(), L"", 1000);
    for (int i = 0; i < 60; ++i) file.Write("linha n=" + std::to_string(i) + " pad=" + std::string(40, 'x'));
    EXPECT_FALSE(file.Failed());
    const std::string current = ReadWholeFile(dir / L"Tarpelo.log");
    const std::string old = ReadWholeFile(dir / L"Tarpelo.log.1");
    EXPECT_LE(current.size(), 1000u);
    EXPECT_LE(old.size(), 1000u);
    EXPECT_GT(old.size(), 900u);  // rolled only when the next line would not fit
    EXPECT_FALSE(PathExists(dir / L"Tarpelo.log.2"));
    std::vector<int> numbers;
    for (const std::string* text : {&old, &current})
        for (const auto& event : Events(*text)) {
            ASSERT_TRUE(event);
            numbers.push_back(FieldNumber(*event, "n"));
        }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 59);
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
}

// Two processes, each writing lines of varying length: run with rollover out of reach, every
// line of each arrives whole and in its own order; with rollover in reach, every line in both
// files still reads back whole and neither file grows past the size.
TEST(LogFile, TwoProcessesNeverMixHalfLines) {
    const std::wstring probe = TestBinFolder() + L"log_writer_probe.exe";
    ASSERT_TRUE(PathExists(probe));
    struct Row { unsigned long long rollover; int count; };
    const Row rows[] = {{1ull << 30, 1500}, {20000, 1500}};
    for (size_t r = 0; r < std::size(rows); ++r) {
        TempFolder dir(L"log");
        std::vector<HANDLE> processes;
        for (const wchar_t* tag : {L"a", L"b"}) {
            std::wstring command = L"\"" + probe + L"\" \"" + dir.path() + L"\" \"" + dir.path() + L"\\fb\" " +
                                   std::to_wstring(rows[r].rollover) + L" " + tag + L" " + std::to_wstring(rows[r].count);
            STARTUPINFOW si{};
            si.cb = sizeof si;
            PROCESS_INFORMATION pi{};
            ASSERT_TRUE(CreateProcessW(probe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
            CloseHandle(pi.hThread);
            processes.push_back(pi.hProcess);
        }
        for (HANDLE p : processes) {
            ASSERT_EQ(WaitForSingleObject(p, 120000), WAIT_OBJECT_0) << "row " << r;
            DWORD code = 99;
            GetExitCodeProcess(p, &code);
            EXPECT_EQ(code, 0u) << "row " << r;
            CloseHandle(p);
        }
        EXPECT_FALSE(PathExists(dir / L"fb")) << "row " << r;
        std::map<std::string, std::vector<int>> seen;
        for (const wchar_t* name : {L"Tarpelo.log.1", L"Tarpelo.log"}) {
            const std::string text = ReadWholeFile(dir / name);
            if (text == "<missing>") continue;
            EXPECT_LE(text.size(), rows[r].rollover) << "row " << r;
            for (const auto& event : Events(text)) {
                ASSERT_TRUE(event) << "row " << r << ": a line did not read back";
                const std::string tag(event->Field("p").value_or("?"));
                const std::string pad(event->Field("pad").value_or(""));
                const int n = FieldNumber(*event, "n");
                EXPECT_EQ(pad, std::string(static_cast<size_t>(1 + (n * 37) % 300), tag[0])) << "row " << r << " n " << n;
                seen[tag].push_back(n);
            }
        }
        // Rolled over, a writer that ended first may have no line left; the one that ended
        // last has its final line in the current file.
        int lastLines = 0;
        for (const char* tag : {"a", "b"}) {
            const std::vector<int>& numbers = seen[tag];
            for (size_t i = 1; i < numbers.size(); ++i)
                ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "row " << r << " tag " << tag << " at " << i;
            if (!numbers.empty() && numbers.back() == rows[r].count - 1) ++lastLines;
            if (r == 0) {
                EXPECT_EQ(numbers.size(), static_cast<size_t>(rows[r].count)) << "tag " << tag;
            }
        }
        EXPECT_GE(lastLines, r == 0 ? 2 : 1) << "row " << r;
    }
}

}  // namespace
}  // namespace tarpelo
