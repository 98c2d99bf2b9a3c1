#include "win/ChildProcess.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "core/ArgvQuote.h"
#include "win/Handles.h"
#include "win/Win32Error.h"

namespace tarpelo::win {

namespace {

constexpr DWORD kPollMs = 100;
constexpr size_t kOutputKept = 64 * 1024;

// A copy of this process's environment with the given variables set, as CreateProcessW wants
// it: "name=value" entries ending in a zero, one more zero at the end, sorted by name.
class TEnvironmentBlock {
public:
    explicit TEnvironmentBlock(const std::vector<std::pair<String, String>>& changes) {
        std::vector<String> vars;
        if (wchar_t* env = ::GetEnvironmentStringsW()) {
            for (const wchar_t* p = env; *p; p += wcslen(p) + 1) vars.emplace_back(p);
            ::FreeEnvironmentStringsW(env);
        }
        for (const auto& [name, value] : changes) {
            const String prefix = name + L"=";
            vars.erase(std::remove_if(vars.begin(), vars.end(),
                                      [&](const String& v) {
                                          return ::_wcsnicmp(v.c_str(), prefix.c_str(), prefix.size()) == 0;
                                      }),
                       vars.end());
            if (!value.empty()) vars.push_back(prefix + value);
        }
        std::sort(vars.begin(), vars.end(),
                  [](const String& a, const String& b) { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; });
        for (String& v : vars) {
            block_ += v;
            block_ += L'\0';
            Wipe(v);
        }
        block_ += L'\0';
    }
    // The block may hold a password: it leaves no copy behind in this process.
    ~TEnvironmentBlock() { Wipe(block_); }
    TEnvironmentBlock(const TEnvironmentBlock&) = delete;
    TEnvironmentBlock& operator=(const TEnvironmentBlock&) = delete;

    wchar_t* Data() { return block_.data(); }

private:
    static void Wipe(String& text) {
        if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    }
    String block_;
};

// The child's output as text: the server's messages arrive in UTF-8, the tools' own in the
// system's code page.
String DecodeOutput(const std::string& bytes) {
    if (bytes.empty()) return String();
    for (UINT codePage : {UINT{CP_UTF8}, UINT{CP_ACP}}) {
        const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int n = ::MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        if (n <= 0) continue;
        String text(static_cast<size_t>(n), L'\0');
        ::MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
        return text;
    }
    return Utf8ToUtf16(bytes);
}

// Reads what the pipe holds without waiting, keeping the newest kOutputKept bytes.
void DrainPipe(HANDLE pipe, std::string& kept) {
    char buffer[16384];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) return;
        kept.append(buffer, got);
        if (kept.size() > 2 * kOutputKept) kept.erase(0, kept.size() - kOutputKept);
    }
}

// A job that ends its processes when its last handle closes, which is at the latest when this
// process ends: a copy must not go on writing after the program that wanted it is gone.
unique_handle KillOnCloseJob() {
    unique_handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
    return job;
}

String StartFailureMessage(const String& program) {
    return L"Não foi possível iniciar o programa \"" + program + L"\".";
}

}  // namespace

std::optional<uint64_t> CurrentFileSize(const String& path) {
    // An open handle asks the file system itself; a directory listing may lag behind a writer.
    unique_hfile file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size)) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
}

TChildProcessOutcome RunChildProcess(const TChildProcessLaunch& launch, const TChildProcessPoll& poll) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 64 * 1024))
        RaiseOSErrorAs<EProcessStartError>(L"CreatePipe", ::GetLastError(), StartFailureMessage(launch.Program));
    unique_handle reader(readEnd), writer(writeEnd);
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    unique_hfile input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input ? input.get() : nullptr;
    startup.hStdOutput = writer.get();
    startup.hStdError = writer.get();
    String command = QuoteCommandLine(launch.Program, launch.Arguments);
    PROCESS_INFORMATION started{};
    {
        TEnvironmentBlock environment(launch.Environment);
        // Suspended until it is in the job, so nothing it starts escapes the job either.
        if (!::CreateProcessW(launch.Program.c_str(), command.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.Data(),
                              launch.Folder.empty() ? nullptr : launch.Folder.c_str(), &startup, &started))
            RaiseOSErrorAs<EProcessStartError>(L"CreateProcessW", ::GetLastError(), StartFailureMessage(launch.Program));
    }
    unique_handle process(started.hProcess), thread(started.hThread);
    unique_handle job = KillOnCloseJob();
    // A job the system refuses (an older Windows that allows no nested job) only loses the
    // clean-up when this process is killed.
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ::ResumeThread(thread.get());
    // Only the child holds the write end now.
    writer.reset();

    TChildProcessOutcome outcome;
    std::string output;
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(process.get(), kPollMs);
        DrainPipe(reader.get(), output);
        if (waited != WAIT_TIMEOUT) break;
        const std::optional<uint64_t> size =
            launch.WatchedFile.empty() ? std::nullopt : CurrentFileSize(launch.WatchedFile);
        if (poll && poll(size)) {
            outcome.Cancelled = true;
            ::TerminateProcess(process.get(), ERROR_CANCELLED);
            ::WaitForSingleObject(process.get(), 10000);
            DrainPipe(reader.get(), output);
            break;
        }
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    outcome.ExitCode = code;
    if (output.size() > kOutputKept) output.erase(0, output.size() - kOutputKept);
    outcome.Output = DecodeOutput(output);
    return outcome;
}

}  // namespace tarpelo::win
