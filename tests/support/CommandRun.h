// Test helper: runs a command line with its standard output and error going to a pipe, and
// returns what it wrote and its exit code (999 when it did not end within a minute).
// Header-only; Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace tarpelo::testing {

struct CommandOutcome {
    DWORD exitCode = 999;
    std::string output;
};

// Starts exe with the command line command in the folder cwd, its standard output and error
// going to output (an inheritable handle). environment: a block from EnvironmentWith
// (support/AppProcess.h); empty, this process's. hProcess is null when it did not start.
inline PROCESS_INFORMATION StartWithOutput(const std::wstring& exe, std::wstring command, const std::wstring& cwd,
                                           std::wstring& environment, HANDLE output, DWORD flags) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = output;
    si.hStdError = output;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, flags | CREATE_UNICODE_ENVIRONMENT,
                        environment.empty() ? nullptr : environment.data(), cwd.c_str(), &si, &pi))
        return PROCESS_INFORMATION{};
    return pi;
}

inline CommandOutcome RunCommand(const std::wstring& exe, std::wstring command, const std::wstring& cwd,
                                  std::wstring environment = L"") {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &sa, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    CommandOutcome outcome;
    const PROCESS_INFORMATION pi = StartWithOutput(exe, std::move(command), cwd, environment, writeEnd, CREATE_NO_WINDOW);
    // Only the child may hold the write end now, so the reads below end when it does.
    CloseHandle(writeEnd);
    if (!pi.hProcess) {
        CloseHandle(readEnd);
        outcome.output = "<not started>";
        return outcome;
    }
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) outcome.output.append(buffer, got);
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &outcome.exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
    return outcome;
}

}  // namespace tarpelo::testing
