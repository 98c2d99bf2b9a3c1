// Another program run to its end: its arguments quoted as the C runtime splits them, secrets
// handed over through its environment (never its command line, which any user of the machine
// can read), its standard output and error captured, the size of a file it writes watched as
// it grows, and a way to stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo::win {

// The program could not be started (missing, not a program, no rights).
TARPELO_EXCEPTION(EProcessStartError, Exception);

struct TChildProcessLaunch {
    String Program;                  // full path of the executable
    std::vector<String> Arguments;   // each one arrives as one argv entry, whatever it holds
    // Set in the child's copy of this process's environment (an empty value removes one).
    std::vector<std::pair<String, String>> Environment;
    String Folder;                   // its working folder; empty: this process's
    String WatchedFile;              // a file whose size is reported while the child runs
};

struct TChildProcessOutcome {
    bool Cancelled = false;  // stopped on request; ExitCode is then the one it was stopped with
    uint32_t ExitCode = 0;
    String Output;           // standard output and error as written, the last 64 KiB at most
};

// Called about every 100 ms while the child runs, with the watched file's size (nothing while
// the file is not there); returning true stops the child at once.
using TChildProcessPoll = std::function<bool(std::optional<uint64_t> watchedSize)>;

// Runs the child and waits for its end. Its standard input is empty. The child also ends when
// this process does (it runs in a job that is closed with this process). Raises
// EProcessStartError when it cannot be started.
TChildProcessOutcome RunChildProcess(const TChildProcessLaunch& launch, const TChildProcessPoll& poll);

// The size of a file, also while another process writes it; nothing when it cannot be opened.
std::optional<uint64_t> CurrentFileSize(const String& path);

}  // namespace tarpelo::win
