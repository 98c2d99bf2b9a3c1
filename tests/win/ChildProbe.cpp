// Stand-in for pg_dump under RunChildProcess, a console program whose first argument says
// what to do:
//   args ...     writes each further argument in brackets (as the C runtime split them), its
//                whole command line, and the variables TARPELO_PROBE_SECRET and
//                TARPELO_PROBE_GONE ("<unset>" when not there), one per line
//   exit N       writes "out" to its standard output, "err" to its standard error, ends with N
//   grow FILE    appends 64 KiB to FILE every 20 ms until it is stopped
//   flood N      writes N numbered lines "line <i>" and ends with 0
#include <windows.h>

#include <string>

#include "core/SysUtils.h"

using namespace tarpelo;

namespace {

void Write(DWORD which, const std::string& bytes) {
    HANDLE h = GetStdHandle(which);
    for (size_t at = 0; at < bytes.size();) {
        DWORD written = 0;
        if (!WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr)) return;
        at += written;
    }
}

String Variable(const wchar_t* name) {
    wchar_t value[512];
    const DWORD n = GetEnvironmentVariableW(name, value, 512);
    return n == 0 || n >= 512 ? String(L"<unset>") : String(value, n);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const String what = argc > 1 ? argv[1] : L"";
    if (what == L"args") {
        String text;
        for (int i = 2; i < argc; ++i) text += L"[" + String(argv[i]) + L"]\n";
        text += L"line:" + String(GetCommandLineW()) + L"\n";
        text += L"secret:" + Variable(L"TARPELO_PROBE_SECRET") + L"\n";
        text += L"gone:" + Variable(L"TARPELO_PROBE_GONE") + L"\n";
        Write(STD_OUTPUT_HANDLE, Utf16ToUtf8(text));
        return 0;
    }
    if (what == L"exit" && argc > 2) {
        Write(STD_OUTPUT_HANDLE, "out\n");
        Write(STD_ERROR_HANDLE, "err\n");
        return static_cast<int>(std::stoul(argv[2]));
    }
    if (what == L"grow" && argc > 2) {
        HANDLE file = CreateFileW(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        const std::string chunk(64 * 1024, 'g');
        for (;;) {
            DWORD written = 0;
            WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr);
            Sleep(20);
        }
    }
    if (what == L"flood" && argc > 2) {
        const int lines = std::stoi(argv[2]);
        std::string text;
        for (int i = 1; i <= lines; ++i) text += "line " + std::to_string(i) + "\n";
        Write(STD_OUTPUT_HANDLE, text);
        return 0;
    }
    Write(STD_ERROR_HANDLE, "unknown request\n");
    return 99;
}
