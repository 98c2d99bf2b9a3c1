// Writing log lines: TLogFile (per line: named mutex, open for append, size check, one write,
// close) against a peer that keeps one append handle open and makes one WriteFile per line,
// both with the same formatted NOTICE-sized lines into a fresh folder.
//   bench_log.exe <folder> <lines>
// Prints lines/s and microseconds per line of each, and their ratio.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "log/LogFile.h"

using namespace tarpelo;

namespace {

std::string Event(int i) {
    log::TLogEvent e("execucao.aviso");
    e.Add("script", "001_carga.sql").Add("linha", i).Add("gravidade", "NOTICE");
    e.Add("mensagem", "table \"tmp_carga\" does not exist, skipping");
    return e.Text();
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const String folder = argv[1];
    const int lines = std::stoi(argv[2]);

    CreateDirectoryW((folder + L"\\a").c_str(), nullptr);
    auto t0 = std::chrono::steady_clock::now();
    {
        log::TLogFile file(folder + L"\\a", L"", 1ull << 40);
        for (int i = 0; i < lines; ++i) file.Write(Event(i));
        if (file.Failed()) return 3;
    }
    const double ours = Seconds(t0);

    CreateDirectoryW((folder + L"\\b").c_str(), nullptr);
    t0 = std::chrono::steady_clock::now();
    HANDLE h = CreateFileW((folder + L"\\b\\Tarpelo.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    for (int i = 0; i < lines; ++i) {
        const std::string line = log::FormatLogLine(log::LocalNow(), GetCurrentProcessId(), Event(i));
        DWORD written = 0;
        WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    CloseHandle(h);
    const double peer = Seconds(t0);

    std::printf("lines=%d tlogfile_s=%.3f tlogfile_lines_per_s=%.0f tlogfile_us_per_line=%.1f\n", lines, ours,
                lines / ours, ours * 1e6 / lines);
    std::printf("lines=%d open_handle_s=%.3f open_handle_lines_per_s=%.0f open_handle_us_per_line=%.1f\n", lines, peer,
                lines / peer, peer * 1e6 / lines);
    std::printf("ratio (open handle time / TLogFile time)=%.2f\n", peer / ours);
    return 0;
}
