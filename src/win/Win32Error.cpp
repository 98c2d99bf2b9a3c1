#include "win/Win32Error.h"

#include <vector>

#include "core/Paths.h"

namespace tarpelo::win {

String SysErrorMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD len = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
            FORMAT_MESSAGE_ARGUMENT_ARRAY,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    String text = len && buffer ? String(buffer, len) : String();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) text = L"Erro do sistema, código " + IntToStr(code);
    return text;
}

void RaiseLastOSError(const wchar_t* call) {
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
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            RaiseLastOSError(L"WriteFile");
        }
        p += written;
        size -= written;
    }
}

String ExeFileName() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD len = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (len == 0) RaiseLastOSError(L"GetModuleFileNameW");
        if (len < buffer.size()) return String(buffer.data(), len);
        buffer.resize(buffer.size() * 2);
    }
}

String ProgramFolder() { return ExtractFilePath(ExeFileName()); }

bool FileExists(const String& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const String& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectories(const String& path) {
    String dir = path;
    while (dir.size() > 1 && dir.back() == L'\\') dir.pop_back();
    if (dir.empty()) return false;
    if (DirectoryExists(dir)) return true;
    const String parent = ExtractFilePath(dir);
    // Stop at a drive ("C:\"), a share root or a relative name without a folder.
    if (!parent.empty() && parent != dir && parent.size() < dir.size() && parent.back() != L':' &&
        !(parent.size() == 3 && parent[1] == L':')) {
        if (!ForceDirectories(parent)) return false;
    }
    return ::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace tarpelo::win
