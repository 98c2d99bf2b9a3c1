// The program's log: Tarpelo.log beside the executable, or %LOCALAPPDATA%\Tarpelo\Tarpelo.log
// when that folder cannot be written. One line per event (see LogLine.h), each written with a
// single append under a named mutex, so two programs writing at once never mix half lines;
// past 1 MiB the file becomes Tarpelo.log.1 (one old file kept) and a new one starts.
// Writing never throws and never stops the caller: a lost line is remembered, so the end of
// a run can say that its log is incomplete.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/SysUtils.h"
#include "log/LogLine.h"
#include "log/LogSink.h"
#include "win/Handles.h"

namespace tarpelo::log {

constexpr wchar_t kLogFileName[] = L"Tarpelo.log";
constexpr wchar_t kOldLogSuffix[] = L".1";
constexpr uint64_t kLogRolloverBytes = 1024 * 1024;

// The current local time and its offset from UTC.
TLogTime LocalNow();

// Where the log goes: the executable's folder, and the fallback under the user's local
// application data (empty when the system names none).
String LogFolder();
String FallbackLogFolder();

class TLogFile : public ILogSink {
public:
    TLogFile();
    TLogFile(String folder, String fallbackFolder, uint64_t rolloverBytes = kLogRolloverBytes);
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    void Write(std::string_view event) noexcept override;

    // Whether a line could be written nowhere, and why (the last such line's reason).
    bool Failed() const;
    String FailureReason() const;
    // The file the last line went to (empty before the first).
    String Path() const;

private:
    struct Place {
        String folder;
        String path;
        win::unique_handle mutex;  // opened on first use
        bool mutexTried = false;
    };
    // Appends line to place's file, rolling it over first when it is full; the system's
    // error code when it cannot.
    DWORD Append(Place& place, const std::string& line);

    mutable std::mutex lock_;  // threads of this process; the named mutex serves processes
    Place primary_;
    Place fallback_;
    bool usingFallback_ = false;
    uint64_t rolloverBytes_;
    bool failed_ = false;
    String failureReason_;
    String lastPath_;
};

}  // namespace tarpelo::log
