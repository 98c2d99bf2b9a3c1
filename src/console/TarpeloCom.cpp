// Tarpelo.com: the console companion of Tarpelo.exe. cmd.exe prefers ".com" to ".exe" for
// the same name, so "Tarpelo /executar" typed there lands here: this console program starts
// the .exe of its own name from its own folder with the same arguments, relays what it
// writes, waits for it and ends with its exit code, which sets ERRORLEVEL. A GUI program
// started from cmd.exe directly would return at once and write nowhere.
#include <windows.h>

#include <string>

#include "win/CancelSignal.h"
#include "core/Paths.h"
#include "win/Files.h"
#include "win/Handles.h"
#include "win/Win32Error.h"

using namespace tarpelo;

namespace {

constexpr int kCannotStart = 2;  // as the program's own "could not start"

// The program's cancel event, made here before the program runs its first instruction, so a
// Ctrl+C is never lost while the program is still starting: it finds the event already set.
HANDLE volatile cancelEvent = nullptr;
// A Ctrl+C that came before the event existed.
volatile LONG cancelRequested = 0;

// Ctrl+C, Ctrl+Break or the console closing: the program is asked to cancel its run and to end
// as it does then (its log says so); this companion waits for it and returns its exit code.
BOOL WINAPI OnConsoleControl(DWORD) {
    ::InterlockedExchange(&cancelRequested, 1);
    if (HANDLE event = cancelEvent) ::SetEvent(event);
    return TRUE;
}

// What follows the program's own name in a command line, as the C runtime splits it: a
// quoted name ends at the next quote, an unquoted one at the first blank.
std::wstring ArgumentsOf(const wchar_t* commandLine) {
    const wchar_t* p = commandLine;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    return p;
}

// Writes the program's UTF-8 to this program's standard output: as text to a console
// (WriteConsoleW, so accents show whatever the console's code page), as bytes otherwise.
class OutputRelay {
public:
    OutputRelay() : out_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
        DWORD mode = 0;
        console_ = out_ && out_ != INVALID_HANDLE_VALUE && ::GetConsoleMode(out_, &mode);
    }

    void Relay(const char* data, DWORD size) {
        if (!out_ || out_ == INVALID_HANDLE_VALUE) return;
        if (!console_) {
            DWORD written = 0;
            while (size > 0 && ::WriteFile(out_, data, size, &written, nullptr) && written > 0) {
                data += written;
                size -= written;
            }
            return;
        }
        pending_.append(data, size);
        // A character cut between two reads waits for its remaining bytes.
        size_t complete = pending_.size();
        size_t back = 0;
        while (back < 4 && back < complete && (static_cast<unsigned char>(pending_[complete - 1 - back]) & 0xC0) == 0x80)
            ++back;
        if (back < complete) {
            const unsigned char lead = static_cast<unsigned char>(pending_[complete - 1 - back]);
            const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (need > back + 1) complete -= back + 1;
        }
        WriteConsoleText(pending_.substr(0, complete));
        pending_.erase(0, complete);
    }

    void Flush() {
        if (console_ && !pending_.empty()) WriteConsoleText(pending_);
        pending_.clear();
    }

private:
    void WriteConsoleText(const std::string& utf8) {
        const String text = Utf8ToUtf16(utf8);
        DWORD written = 0;
        for (size_t at = 0; at < text.size(); at += written) {
            if (!::WriteConsoleW(out_, text.data() + at, static_cast<DWORD>(text.size() - at), &written, nullptr) ||
                written == 0)
                return;
        }
    }

    HANDLE out_;
    bool console_ = false;
    std::string pending_;
};

void WriteError(const String& message) {
    OutputRelay relay;
    const std::string text = Utf16ToUtf8(message + L"\r\n");
    relay.Relay(text.data(), static_cast<DWORD>(text.size()));
    relay.Flush();
}

}  // namespace

int wmain() {
    String program;
    try {
        program = ChangeFileExt(win::ExeFileName(), L".exe");
    } catch (const Exception& e) {
        WriteError(e.Message());
        return kCannotStart;
    }
    std::wstring command = L"\"" + program + L"\"" + ArgumentsOf(::GetCommandLineW());

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        WriteError(win::DescribeOSError(L"CreatePipe", ::GetLastError()));
        return kCannotStart;
    }
    win::unique_handle reader(readEnd), writer(writeEnd);
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer.get();
    startup.hStdError = writer.get();
    PROCESS_INFORMATION started{};
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // Started suspended: its process id names the event, which must exist before it runs.
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &started)) {
        const DWORD error = ::GetLastError();
        WriteError(L"Não foi possível iniciar \"" + program + L"\": " + WithFullStop(win::SysErrorMessage(error)));
        return kCannotStart;
    }
    win::unique_handle process(started.hProcess), thread(started.hThread);
    win::unique_handle cancel(::CreateEventW(nullptr, TRUE, FALSE, win::CancelEventName(started.dwProcessId).c_str()));
    cancelEvent = cancel.get();
    if (cancel && ::InterlockedCompareExchange(&cancelRequested, 0, 0)) ::SetEvent(cancel.get());
    ::ResumeThread(thread.get());
    // Only the program holds the write end now, so reading ends when it (and anything it
    // passed the handle to) has ended.
    writer.reset();

    OutputRelay relay;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) relay.Relay(buffer, got);
    relay.Flush();

    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = kCannotStart;
    ::GetExitCodeProcess(process.get(), &exitCode);
    cancelEvent = nullptr;
    return static_cast<int>(exitCode);
}
