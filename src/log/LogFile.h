// The program's log: Tarpelo.log beside the executable, or %LOCALAPPDATA%\Tarpelo\Tarpelo.log
// when that folder cannot be written. One line per event (see LogLine.h), stamped when the
// event is written; lines go to the file in whole lines, each piece with a single append under
// a named mutex, so two programs writing at once never mix half lines; past 1 MiB the file
// becomes Tarpelo.log.1 (one old file kept) and a new one starts.
// A thread of the log's own does the writing: a run never waits on the disk, on the mutex or
// on another program holding it. Writing never throws and never stops the caller: a lost line
// is remembered, so the end of a run can say that its log is incomplete.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
    // Writes what is still pending.
    ~TLogFile() override;
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Queues the line and returns.
    void Write(std::string_view event) noexcept override;
    // Waits until every line queued so far is in the file (or known lost).
    void Flush() const noexcept;

    // After the lines so far: whether one could be written nowhere, and why (the last such
    // line's reason).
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
    void WriterLoop();
    // Whole lines, in pieces the size check can take.
    void WriteLines(const std::string& lines);
    void WritePiece(const char* data, size_t size);
    // Appends to place's file, rolling it over first when the piece would not fit; the
    // system's error code when it cannot.
    DWORD Append(Place& place, const char* data, size_t size);

    // The writer's own.
    Place primary_;
    Place fallback_;
    bool usingFallback_ = false;
    uint64_t rolloverBytes_;

    // Shared with the writer, under lock_.
    mutable std::mutex lock_;
    mutable std::condition_variable wake_;     // lines queued, or the end
    mutable std::condition_variable written_;  // the writer took or finished a batch
    std::string pending_;                      // whole lines not taken yet
    bool writing_ = false;                     // the writer holds a batch
    mutable int flushes_ = 0;                  // callers waiting in Flush: no gathering
    bool stop_ = false;
    bool failed_ = false;
    String failureReason_;
    String lastPath_;
    std::thread writer_;  // not running when it could not start: lines are written inline
};

}  // namespace tarpelo::log
