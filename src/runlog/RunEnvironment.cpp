#include "runlog/RunEnvironment.h"

#include <windows.h>

#include <string>
#include <vector>

#include "TarpeloVersion.h"
#include "runlog/LastRun.h"
#include "core/Paths.h"
#include "db/ConnectKeys.h"
#include "log/LogFile.h"
#include "win/Files.h"
#include "win/Handles.h"

namespace tarpelo {

namespace {

// The same text the version resource carries, from the one place it is kept.
String ProgramVersion() { return TARPELO_VERSION_W; }

String MachineName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = L"";
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(name, &size) ? String(name, size) : L"?";
}

String WindowsUser() {
    wchar_t name[257] = L"";
    DWORD size = 257;
    return ::GetUserNameW(name, &size) && size > 0 ? String(name, size - 1) : L"?";
}

// The port the client library connects to: the settings', else PGPORT's, else its default.
int EffectivePort(int configured) {
    if (configured > 0) return configured;
    wchar_t text[16] = L"";
    const DWORD n = ::GetEnvironmentVariableW(L"PGPORT", text, 16);
    if (n > 0 && n < 16) {
        if (const auto port = db::ParsePort(String(text, n))) return *port;
    }
    return 5432;
}

// The whole file, or nothing when it cannot be read (it may not exist yet).
std::string ReadLog(const String& path) {
    win::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string text;
    if (!file) return text;
    char buffer[64 * 1024];
    DWORD got = 0;
    // Bounded: a log never grows far past its rollover size, whatever put the file there.
    while (text.size() < 4 * log::kLogRolloverBytes && ::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
        text.append(buffer, got);
    return text;
}

}  // namespace

TRunStart DescribeRunStart(const TSettings& settings, bool headless) {
    TRunStart start;
    start.Version = ProgramVersion();
    start.Machine = MachineName();
    start.WindowsUser = WindowsUser();
    start.Server = settings.Server;
    start.Port = EffectivePort(settings.Port);
    start.Database = settings.Database;
    start.DatabaseUser = settings.User_Name;
    start.Headless = headless;
    return start;
}

TRunStart DescribeRunStart(const db::TFDConnectionParams& params, bool headless) {
    TSettings settings;
    settings.Server = params.Server;
    settings.Port = params.Port;
    settings.Database = params.Database;
    settings.User_Name = params.User_Name;
    return DescribeRunStart(settings, headless);
}

String ReadStatusLine() { return ReadStatusLine(log::LogFolder(), log::FallbackLogFolder()); }

String ReadStatusLine(const String& folder, const String& fallbackFolder) {
    std::vector<std::string> texts;
    for (const String& place : {folder, fallbackFolder}) {
        if (place.empty()) continue;
        const String path = JoinPath(place, log::kLogFileName);
        texts.push_back(ReadLog(path));
        texts.push_back(ReadLog(path + log::kOldLogSuffix));
    }
    return StatusLine(FindLastRun(std::vector<std::string_view>(texts.begin(), texts.end())));
}

}  // namespace tarpelo
