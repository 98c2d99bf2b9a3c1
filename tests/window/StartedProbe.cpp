// Helper program for the KillProcess tests: records how it was started. Writes its working
// folder and the show command it was given (-1 when none) to the file named by the
// environment variable TARPELO_PROBE_LOG, as UTF-8 lines.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t log[MAX_PATH * 2] = L"";
    if (!GetEnvironmentVariableW(L"TARPELO_PROBE_LOG", log, MAX_PATH * 2)) return 2;
    wchar_t cwd[MAX_PATH * 2] = L"";
    GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    GetStartupInfoW(&si);
    const int show = (si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : -1;
    char cwd8[MAX_PATH * 6] = "";
    WideCharToMultiByte(CP_UTF8, 0, cwd, -1, cwd8, sizeof(cwd8), nullptr, nullptr);
    const std::string text = std::string(cwd8) + "\n" + std::to_string(show) + "\n";
    HANDLE h = CreateFileW(log, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    return 0;
}
