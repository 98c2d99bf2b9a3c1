/*
 * Path and file-system helpers built on Win32 attribute calls. The executable's path grows its
 * buffer until the path fits, and the existence tests tell files from folders. ForceDirectories
 * creates a folder after recursively creating its missing parents.
 */
#include "win/Files.h"

#include <windows.h>

#include <vector>

#include "core/Paths.h"
#include "win/Win32Error.h"

namespace tarpelo::win {

String ExeFileName() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD len = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (len == 0) RaiseLastOSError(L"GetModuleFileNameW");
        // A result as long as the buffer means the path was cut short, so the buffer doubles (260,
        // 520, 1040 and so on) until the length is smaller.
        if (len < buffer.size()) return String(buffer.data(), len);
        buffer.resize(buffer.size() * 2);
    }
}

String ProgramFolder() { return ExtractFilePath(ExeFileName()); }

bool FileExists(const String& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

long long FileSizeOf(const String& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    // The two 32-bit halves combine into one size; a folder or a failed query gives -1.
    return static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

bool DirectoryExists(const String& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {
// Where the climb to the parents stops: a drive ("C:\"), a share root or a relative name
// without a folder.
bool IsClimbableParent(const String& parent, const String& dir) {
    // The climb stops at an empty parent, one no shorter than the folder itself, a bare drive such
    // as "C:", or a drive root such as "C:\".
    return !parent.empty() && parent != dir && parent.size() < dir.size() && parent.back() != L':' &&
           !(parent.size() == 3 && parent[1] == L':');
}
}  // namespace

bool ForceDirectories(const String& path) {
    // Trailing backslashes are dropped next, down to one character, so "D:\dados\" is treated as
    // "D:\dados".
    String dir = path;
    while (dir.size() > 1 && dir.back() == L'\\') dir.pop_back();
    if (dir.empty()) return false;
    if (DirectoryExists(dir)) return true;
    const String parent = ExtractFilePath(dir);
    if (IsClimbableParent(parent, dir) && !ForceDirectories(parent)) return false;
    // A folder made in the meantime by another process still counts as success through
    // ERROR_ALREADY_EXISTS.
    return ::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace tarpelo::win
