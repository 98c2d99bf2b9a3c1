// Test helper: starts a Windows program (normally the real Tarpelo.exe) in a fresh folder,
// finds its windows, clicks its buttons, reads and dismisses its message boxes, and gets its
// exit code; runs a helper program and reads its output. The box helpers also serve tests
// that watch their own process's boxes from a second thread. Header-only; Windows only.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/CommandRun.h"
#include "support/WinTestFiles.h"

namespace tarpelo::testing {

// Polls pred every stepMs until it holds or timeoutMs has passed; returns its last answer.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

// As WaitUntil, but handles the calling thread's messages meanwhile (for the UI thread).
inline bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// A window's text, read with WM_GETTEXT (which also works across processes).
inline std::wstring WindowText(HWND hwnd) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length))
        return L"";
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]),
                        SMTO_ABORTIFHUNG, 2000, &copied);
    text.resize(copied);
    return text;
}

inline std::wstring WindowClass(HWND hwnd) {
    wchar_t name[256] = L"";
    GetClassNameW(hwnd, name, 256);
    return name;
}

// The enumeration callbacks are named functions: on 32-bit Windows they must be __stdcall,
// which a lambda does not convert to with every compiler.
namespace enum_windows {

struct OfProcess {
    DWORD pid;
    std::vector<HWND> found;
};
inline BOOL CALLBACK AddIfOfProcess(HWND hwnd, LPARAM lp) {
    auto* c = reinterpret_cast<OfProcess*>(lp);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner == c->pid) c->found.push_back(hwnd);
    return TRUE;
}

inline BOOL CALLBACK Add(HWND hwnd, LPARAM lp) {
    reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
    return TRUE;
}

struct Child {
    const std::wstring& cls;
    const std::wstring* text;
    HWND found;
};
inline BOOL CALLBACK StopAtChild(HWND hwnd, LPARAM lp) {
    auto* c = reinterpret_cast<Child*>(lp);
    if (_wcsicmp(WindowClass(hwnd).c_str(), c->cls.c_str()) != 0) return TRUE;
    if (c->text && WindowText(hwnd) != *c->text) return TRUE;
    c->found = hwnd;
    return FALSE;
}

}  // namespace enum_windows

inline std::vector<HWND> TopWindowsOfProcess(DWORD pid) {
    enum_windows::OfProcess ctx{pid, {}};
    EnumWindows(enum_windows::AddIfOfProcess, reinterpret_cast<LPARAM>(&ctx));
    return ctx.found;
}

inline std::vector<HWND> TopWindowsOfThread(DWORD tid) {
    std::vector<HWND> found;
    EnumThreadWindows(tid, enum_windows::Add, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The first child (at any depth) of the given class whose text matches, when text is given.
inline HWND FindChild(HWND parent, const std::wstring& className, const std::wstring* text = nullptr) {
    enum_windows::Child ctx{className, text, nullptr};
    EnumChildWindows(parent, enum_windows::StopAtChild, reinterpret_cast<LPARAM>(&ctx));
    return ctx.found;
}

// The bounds of a child window relative to its parent's client area.
inline RECT ChildBounds(HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// The font a window draws its text with (all zero when it has none set).
inline LOGFONTW FontOf(HWND hwnd) {
    LOGFONTW lf{};
    if (HFONT font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0))) GetObjectW(font, sizeof lf, &lf);
    return lf;
}

struct MessageBoxInfo {
    HWND hwnd = nullptr;
    std::wstring title;
    std::wstring text;
    HICON icon = nullptr;  // meaningful only for a box of the calling process
};

inline bool IsMessageBox(HWND hwnd) {
    return WindowClass(hwnd) == L"#32770" && IsWindowVisible(hwnd);
}

// The box's title and text; the text is the static control with id 0xFFFF.
inline MessageBoxInfo ReadMessageBox(HWND box) {
    MessageBoxInfo info;
    info.hwnd = box;
    info.title = WindowText(box);
    if (HWND text = GetDlgItem(box, 0xFFFF)) info.text = WindowText(text);
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON && WindowClass(child) == L"Static")
            info.icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
    }
    return info;
}

// Presses OK (or the box's only button). Sent from another thread, so the box has taken the
// command when this returns; posted on the box's own thread, which must not block.
inline void DismissMessageBox(HWND box) {
    if (GetWindowThreadProcessId(box, nullptr) == GetCurrentThreadId()) {
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
    }
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(box, WM_COMMAND, IDOK, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
}

// Waits for a visible message box among the windows that list() returns.
inline std::optional<MessageBoxInfo> WaitForMessageBox(const std::function<std::vector<HWND>()>& list,
                                                       int timeoutMs) {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            for (HWND hwnd : list())
                if (IsMessageBox(hwnd)) return (found = hwnd) != nullptr;
            return false;
        },
        timeoutMs);
    if (!found) return std::nullopt;
    // Give the box a moment to fill in its text.
    WaitUntil([&] { return !WindowText(found).empty(); }, 500);
    return ReadMessageBox(found);
}

// The folder of the running test program: the build's bin folder, where Tarpelo.exe lies.
inline std::wstring TestBinFolder() {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

// A new empty folder under the temporary folder, ending in "\\" (empty when none can be made).
inline std::wstring MakeFreshFolder(const std::wstring& prefix) {
    const std::wstring folder = CreateFreshFolder(prefix);
    return folder.empty() ? folder : folder + L"\\";
}

// Copies Tarpelo.exe, libpq.dll and the tools that copy and restore the database (pg_dump.exe,
// pg_restore.exe) from the bin folder into a fresh folder; returns the copied program's path
// (empty when the program is not built).
inline std::wstring PrepareAppFolder(const std::wstring& program = L"Tarpelo.exe") {
    const std::wstring bin = TestBinFolder();
    if (GetFileAttributesW((bin + program).c_str()) == INVALID_FILE_ATTRIBUTES) return L"";
    const std::wstring folder = MakeFreshFolder(L"tarpelo-app-");
    CopyFileW((bin + program).c_str(), (folder + program).c_str(), FALSE);
    for (const wchar_t* file : {L"libpq.dll", L"pg_dump.exe", L"pg_restore.exe"})
        CopyFileW((bin + file).c_str(), (folder + file).c_str(), FALSE);
    return folder + program;
}

// Removes a folder made by PrepareAppFolder/MakeFreshFolder with everything in it.
inline void RemoveFolder(const std::wstring& folder) {
    std::wstring base = folder;
    if (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    RemoveTree(base);
}

// This process's environment with the given variables replaced or added (an empty value
// removes one), as a block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT.
using EnvChanges = std::vector<std::pair<std::wstring, std::wstring>>;
inline std::wstring EnvironmentWith(const EnvChanges& changes) {
    std::vector<std::wstring> vars;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : changes) {
        const std::wstring prefix = name + L"=";
        for (auto it = vars.begin(); it != vars.end();) {
            if (_wcsnicmp(it->c_str(), prefix.c_str(), prefix.size()) == 0)
                it = vars.erase(it);
            else
                ++it;
        }
        if (!value.empty()) vars.push_back(prefix + value);
    }
    std::wstring block;
    for (const auto& v : vars) block += v + L'\0';
    block += L'\0';
    return block;
}

// Runs exe in the folder cwd without a console window and returns what it wrote to its standard
// output and error, once it has ended (a minute at the most); "<not started>" when it cannot
// start. environment is a block from EnvironmentWith; empty, the child gets this process's.
inline std::string RunCapturingOutput(const std::wstring& exe, const std::wstring& cwd,
                                      std::wstring environment = L"") {
    return RunCommand(exe, L"\"" + exe + L"\"", cwd, std::move(environment)).output;
}

// Calls onBox for every visible message box among the windows list() returns, every 20 ms,
// from a thread of its own, until destroyed. Reading, waiting for and dismissing the box are
// onBox's. Make it the last member of its owner, so that it stops before the rest goes.
class MessageBoxPoller {
public:
    MessageBoxPoller(std::function<std::vector<HWND>()> list, std::function<void(HWND)> onBox)
        : list_(std::move(list)), onBox_(std::move(onBox)), thread_([this] { Run(); }) {}
    ~MessageBoxPoller() {
        stop_ = true;
        thread_.join();
    }
    MessageBoxPoller(const MessageBoxPoller&) = delete;
    MessageBoxPoller& operator=(const MessageBoxPoller&) = delete;

private:
    void Run() {
        while (!stop_) {
            for (HWND hwnd : list_())
                if (IsMessageBox(hwnd)) onBox_(hwnd);
            Sleep(20);
        }
    }
    std::function<std::vector<HWND>()> list_;
    std::function<void(HWND)> onBox_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A running program. Kills it on destruction if it still runs.
class AppProcess {
public:
    using Env = EnvChanges;

    // Starts exePath with its own folder as the working folder. env entries replace or add
    // variables of this process's environment (an empty value removes one).
    static AppProcess Start(const std::wstring& exePath, const Env& env = {}) {
        AppProcess app;
        const std::wstring folder = exePath.substr(0, exePath.find_last_of(L"\\/") + 1);
        std::wstring command = L"\"" + exePath + L"\"";
        std::wstring block = EnvironmentWith(env);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(exePath.c_str(), &command[0], nullptr, nullptr, FALSE,
                           CREATE_UNICODE_ENVIRONMENT, &block[0], folder.c_str(), &si, &pi)) {
            CloseHandle(pi.hThread);
            app.process_ = pi.hProcess;
            app.pid_ = pi.dwProcessId;
        }
        return app;
    }

    AppProcess() = default;
    AppProcess(AppProcess&& o) noexcept : process_(std::exchange(o.process_, nullptr)), pid_(o.pid_) {}
    AppProcess& operator=(AppProcess&& o) noexcept {
        std::swap(process_, o.process_);
        std::swap(pid_, o.pid_);
        return *this;
    }
    ~AppProcess() {
        if (process_) {
            if (Running()) Kill();
            CloseHandle(process_);
        }
    }

    bool Started() const { return process_ != nullptr; }
    DWORD Pid() const { return pid_; }
    bool Running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

    std::vector<HWND> Windows() const { return TopWindowsOfProcess(pid_); }

    // A top-level window of the given class; with visibleOnly, only a shown one.
    HWND WaitForWindow(const std::wstring& className, int timeoutMs, bool visibleOnly = true) const {
        HWND found = nullptr;
        WaitUntil(
            [&] {
                for (HWND hwnd : Windows()) {
                    if (WindowClass(hwnd) == className && (!visibleOnly || IsWindowVisible(hwnd)))
                        return (found = hwnd) != nullptr;
                }
                return !Running();
            },
            timeoutMs);
        return found;
    }

    std::optional<MessageBoxInfo> WaitForMessageBox(int timeoutMs) const {
        return testing::WaitForMessageBox([this] { return Windows(); }, timeoutMs);
    }

    // The exit code once the program has ended within timeoutMs.
    std::optional<DWORD> WaitForExit(int timeoutMs) const {
        if (!process_ || WaitForSingleObject(process_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

    void Kill() {
        if (process_) {
            TerminateProcess(process_, 255);
            WaitForSingleObject(process_, 5000);
        }
    }

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// Clicks a button of another process (or of another thread) without waiting for the click's
// handler to return.
inline void ClickButton(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

}  // namespace tarpelo::testing
