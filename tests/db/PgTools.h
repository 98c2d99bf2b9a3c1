// The machine's PostgreSQL tools for the database tests under Wine: fresh sandbox databases
// and plain-format dumps made by the native pg_dump, run as a Unix program through Wine's
// start /unix.
#pragma once

#include <windows.h>

#include <string>

#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"

namespace tarpelo::testing {

// An empty database of that name, made afresh.
inline void MakeFreshDatabase(const String& name) {
    db::TFDConnection admin(nullptr);
    admin.Params = SandboxParams(L"postgres");
    admin.Open();
    admin.QueryRows(L"drop database if exists " + name + L" with (force)");
    admin.QueryRows(L"create database " + name);
}

// An empty database of that name and encoding (C collation, so that any encoding is
// allowed), made afresh.
inline void MakeFreshDatabase(const String& name, const String& encoding) {
    db::TFDConnection admin(nullptr);
    admin.Params = SandboxParams(L"postgres");
    admin.Open();
    admin.QueryRows(L"drop database if exists " + name + L" with (force)");
    admin.QueryRows(L"create database " + name + L" encoding '" + encoding +
                    L"' lc_collate 'C' lc_ctype 'C' template template0");
}

// The plain-format dump of a database, without the \restrict and \unrestrict lines (their
// key changes with every dump). Empty when pg_dump failed, with its messages in error.
inline std::string DumpDatabase(const String& database, std::string& error) {
    static int count = 0;
    const std::string unixOut =
        "/tmp/tarpelo-dump-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count) + ".sql";
    String windowsOut = L"Z:" + Utf8ToUtf16(unixOut);
    for (wchar_t& c : windowsOut)
        if (c == L'/') c = L'\\';
    // start passes quotes on literally, so the arguments go unquoted (they hold no blanks).
    std::wstring command = L"cmd.exe /c start /wait /unix /bin/bash " + Utf8ToUtf16(TARPELO_SOURCE_DIR) +
                           L"/tests/db/pg_dump.sh " + database + L" " + Utf8ToUtf16(unixOut);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        error = "cannot start pg_dump";
        return std::string();
    }
    ::WaitForSingleObject(pi.hProcess, 60000);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    // start /wait does not wait for a Unix program.
    for (int i = 0; i < 600 && !PathExists(windowsOut + L".done"); ++i) ::Sleep(100);
    const std::string code = PathExists(windowsOut + L".done") ? ReadWholeFile(windowsOut + L".done") : "timeout";
    std::string dump = PathExists(windowsOut) ? ReadWholeFile(windowsOut) : std::string();
    error = code.rfind("0", 0) == 0 ? std::string() : "pg_dump: " + code + ReadWholeFile(windowsOut + L".err");
    for (const wchar_t* suffix : {L"", L".done", L".err"}) ::DeleteFileW((windowsOut + suffix).c_str());
    std::string kept;
    size_t at = 0;
    while (at < dump.size()) {
        size_t end = dump.find('\n', at);
        end = end == std::string::npos ? dump.size() : end + 1;
        const std::string_view line(dump.data() + at, end - at);
        if (line.rfind("\\restrict", 0) != 0 && line.rfind("\\unrestrict", 0) != 0) kept.append(line);
        at = end;
    }
    return error.empty() ? kept : std::string();
}

}  // namespace tarpelo::testing
