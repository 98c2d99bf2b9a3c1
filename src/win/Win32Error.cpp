/*
 * Turns Windows error codes into readable text and exceptions. SysErrorMessage asks the system for
 * a code's message and falls back to a numbered Portuguese text. RaiseLastOSError and
 * DescribeOSError build on that text. WriteAll loops WriteFile and raises through
 * RaiseLastOSError.
 */
#include "win/Win32Error.h"

namespace tarpelo::win {

String SysErrorMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD len = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
            FORMAT_MESSAGE_ARGUMENT_ARRAY,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A zero length means FormatMessageW failed; the buffer the system allocated must still go
    // through LocalFree.
    String text = len && buffer ? String(buffer, len) : String();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) text = L"Erro do sistema, código " + IntToStr(code);
    return text;
}

void RaiseLastOSError(const wchar_t* call) {
    // Read before any string is built, since that work can overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    EOSError error(String(call) + L": " + SysErrorMessage(code), code);
    error.Cause = DescribeOSError(call, code);
    throw error;
}

String DescribeOSError(const wchar_t* call, DWORD code) {
    return String(call) + L" falhou (código " + IntToStr(code) + L"): " + SysErrorMessage(code);
}

void WriteAll(HANDLE file, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        constexpr size_t kMaxPiece = 1u << 30;  // WriteFile takes a DWORD count
        const DWORD piece = static_cast<DWORD>(size < kMaxPiece ? size : kMaxPiece);
        DWORD written = 0;
        if (!::WriteFile(file, p, piece, &written, nullptr)) RaiseLastOSError(L"WriteFile");
        // A write that succeeds but moves nothing would loop forever; the set code gives the
        // exception a reason.
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            RaiseLastOSError(L"WriteFile");
        }
        p += written;
        size -= written;
    }
}

}  // namespace tarpelo::win
