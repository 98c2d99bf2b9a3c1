/*
 * Decides where standard output goes. A usable inherited handle is kept as it is; otherwise the
 * parent's console is attached and CONOUT$ is opened and owned. Write then sends UTF-16 straight
 * to a console, or UTF-8 bytes to a file or a pipe, looping over partial writes.
 */
#include "win/StdOutput.h"

#include <string>

namespace tarpelo::win {

namespace {

bool IsConsoleHandle(HANDLE h) {
    DWORD mode = 0;
    return ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

TStandardOutput::TStandardOutput() {
    HANDLE given = ::GetStdHandle(STD_OUTPUT_HANDLE);
    // A null, invalid or unknown-type handle counts as none, and the parent's console is tried
    // instead.
    if (given && given != INVALID_HANDLE_VALUE && ::GetFileType(given) != FILE_TYPE_UNKNOWN) {
        handle_ = given;
        console_ = IsConsoleHandle(given);
        return;
    }
    // Without a parent console there is no output at all, and Available() stays false.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    owned_ = unique_hfile(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    if (!owned_) return;
    handle_ = owned_.get();
    console_ = true;
    // cmd.exe did not wait: its prompt is already on the line.
    Write(L"\r\n");
}

void TStandardOutput::Write(const String& text) noexcept {
    if (!handle_ || text.empty()) return;
    try {
        if (console_) {
            DWORD written = 0;
            // A partial write resumes at the first unwritten character; a failure, or a count of
            // zero, drops the rest instead of looping forever.
            for (size_t at = 0; at < text.size(); at += written)
                if (!::WriteConsoleW(handle_, text.data() + at, static_cast<DWORD>(text.size() - at), &written, nullptr) ||
                    written == 0)
                    return;
            return;
        }
        // Any other handle gets UTF-8, with offsets counted in bytes of the converted text.
        const std::string utf8 = Utf16ToUtf8(text);
        DWORD written = 0;
        for (size_t at = 0; at < utf8.size(); at += written)
            if (!::WriteFile(handle_, utf8.data() + at, static_cast<DWORD>(utf8.size() - at), &written, nullptr) ||
                written == 0)
                return;
    } catch (...) {
        // Out of memory converting the text: the output is a courtesy, the log has it.
    }
}

}  // namespace tarpelo::win
