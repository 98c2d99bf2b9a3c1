// Test helper: the build machine's minisign (TARPELO_MINISIGN, a Unix program that Wine
// starts), run in a folder on names relative to it, to make keys and signatures as a publisher
// would. Header-only; Windows only.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

#include "core/SysUtils.h"
#include "support/WinTestFiles.h"

namespace tarpelo::testing {

// The Unix path of a Windows one, through Wine's own export.
inline std::string UnixPathOf(const std::wstring& path) {
    using Convert = char*(CDECL*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) throw std::runtime_error("not running under Wine: no wine_get_unix_file_name");
    char* unixPath = convert(path.c_str());
    if (!unixPath) throw std::runtime_error("no Unix path for " + Utf16ToUtf8(path));
    std::string out = unixPath;
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    return out;
}

// Runs "minisign <arguments>" in folder; throws when it fails. Wine starts the host's shell for
// it but cannot wait for a Unix program, so the shell leaves its exit status in a file.
inline void RunMinisign(const std::wstring& folder, const std::string& arguments) {
    const std::wstring doneFile = folder + L"\\minisign.status";
    ::DeleteFileW(doneFile.c_str());
    const std::string script = "cd '" + UnixPathOf(folder) + "' && " TARPELO_MINISIGN " " + arguments +
                               " >minisign.output 2>&1; echo $? >minisign.status.tmp && mv minisign.status.tmp minisign.status";
    std::wstring command = L"Z:\\bin\\sh -c \"";
    for (const char c : script) {
        if (c == '"' || c == '\\') command += L'\\';
        command += static_cast<wchar_t>(c);
    }
    command += L"\"";
    // No application name: Wine finds a Unix program only through the command line.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, folder.c_str(),
                          &si, &pi))
        throw std::runtime_error("cannot start the shell for minisign " + arguments);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    for (int waited = 0; !PathExists(doneFile); waited += 20) {
        if (waited > 60000) throw std::runtime_error("minisign " + arguments + " did not end within a minute");
        ::Sleep(20);
    }
    const std::string status = ReadWholeFile(doneFile);
    if (status != "0\n")
        throw std::runtime_error("minisign " + arguments + " ended with " + status + ": " +
                                 ReadWholeFile(folder + L"\\minisign.output"));
}

// Makes the key pair name.pub / name.key in folder, without a password, and returns its public
// key line (the .pub file's second line).
inline std::string MakeMinisignKeys(const std::wstring& folder, const std::string& name) {
    RunMinisign(folder, "-G -W -p " + name + ".pub -s " + name + ".key");
    const std::string pub = ReadWholeFile(folder + L"\\" + Utf8ToUtf16(name) + L".pub");
    const size_t start = pub.find('\n') + 1;
    return pub.substr(start, pub.find('\n', start) - start);
}

}  // namespace tarpelo::testing
