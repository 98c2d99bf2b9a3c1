// Stand-in for Tarpelo.exe behind the console companion: a GUI program that writes to the
// standard output it was given its arguments (each in brackets), its working folder and a
// line with accents, then as many extra bytes as its second argument says, and ends with the
// exit code its first argument gives. With "evento" as its only argument it says instead
// whether its cancel event already existed when it started, and whether it was set.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <string>

#include "core/SysUtils.h"

using namespace tarpelo;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc == 2 && String(argv[1]) == L"evento") {
        const String name = L"Local\\Tarpelo.cancelar." + IntToStr(static_cast<long long>(GetCurrentProcessId()));
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        const char* state = !event ? "evento:nao" : WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? "evento:sinalizado"
                                                                                                   : "evento:existe";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), state, static_cast<DWORD>(strlen(state)), &written, nullptr);
        return 0;
    }
    String text = L"args:";
    for (int i = 1; i < argc; ++i) text += L"[" + String(argv[i]) + L"]";
    wchar_t cwd[MAX_PATH] = L"";
    GetCurrentDirectoryW(MAX_PATH, cwd);
    text += L"\ncwd:" + String(cwd) + L"\nação concluída ✓\n";
    std::string out = Utf16ToUtf8(text);
    if (argc > 2) out.append(std::stoul(argv[2]), 'x');
    HANDLE stdOut = GetStdHandle(STD_OUTPUT_HANDLE);
    for (size_t at = 0; at < out.size();) {
        DWORD written = 0;
        if (!WriteFile(stdOut, out.data() + at, static_cast<DWORD>(out.size() - at), &written, nullptr)) break;
        at += written;
    }
    return argc > 1 ? std::stoi(argv[1]) : 0;
}
