// Test helper: the build machine's minisign (TARPELO_MINISIGN, a Unix program that Wine
// starts), run in a folder on names relative to it, to make keys and signatures as a publisher
// would. Header-only; Windows only.
#pragma once

#include <stdexcept>
#include <string>

#include "core/SysUtils.h"
#include "support/CommandRun.h"
#include "support/WinTestFiles.h"

namespace tarpelo::testing {

// Runs "minisign <arguments>" in folder; throws with its output when it fails.
inline void RunMinisign(const std::wstring& folder, const std::string& arguments) {
    std::wstring exe = L"Z:";
    for (const char c : std::string(TARPELO_MINISIGN)) exe += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    const CommandOutcome outcome = RunCommand(exe, L"minisign " + Utf8ToUtf16(arguments), folder);
    if (outcome.exitCode != 0)
        throw std::runtime_error("minisign " + arguments + " ended with " + std::to_string(outcome.exitCode) + ": " +
                                 outcome.output);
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
