// How long Tarpelo's main window takes to answer a no-op message (WM_NULL through
// SendMessageTimeout, which waits as long as it takes) while idle, the peer, and during an
// "Executar SQL" run of the archive already placed in its folder, its end included: probing
// starts before the click and goes on for 3 s after the overlay has gone, the moment a
// stall would come if the overlay's windows were slow to leave.
// Asks from this process, not Tarpelo's, every 50 ms, as Windows asks before it calls a
// window not responding; prints the longest and the mean answer of each phase.
//   window_bench_answer FOLDER\Tarpelo.exe
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/AppProcess.h"

using namespace tarpelo::testing;

namespace {

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency);
}

struct Answer {
    double at;  // ms since the phase began
    double ms;
};

constexpr DWORD kProbeEveryMs = 50;
constexpr DWORD kAfterEndMs = 3000;

// Answer times of WM_NULL, one every kProbeEveryMs, until stop turns true.
std::vector<Answer> Probe(HWND window, const std::atomic<bool>& stop) {
    std::vector<Answer> answers;
    LARGE_INTEGER begin;
    QueryPerformanceCounter(&begin);
    while (!stop) {
        LARGE_INTEGER t0, t1;
        DWORD_PTR ignored = 0;
        QueryPerformanceCounter(&t0);
        SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 120000, &ignored);
        QueryPerformanceCounter(&t1);
        answers.push_back({Milliseconds(begin, t0), Milliseconds(t0, t1)});
        Sleep(kProbeEveryMs);
    }
    return answers;
}

double Longest(const std::vector<Answer>& answers) {
    double longest = 0;
    for (const Answer& a : answers) longest = std::max(longest, a.ms);
    return longest;
}

bool OverlayShown(const AppProcess& app) {
    for (HWND w : app.Windows())
        if (WindowClass(w) == L"TForm" && IsWindowVisible(w)) return true;
    return false;
}

// The longest and mean answer, and the three longest with when they came.
void Report(const char* phase, std::vector<Answer> answers) {
    double sum = 0;
    for (const Answer& a : answers) sum += a.ms;
    std::printf("%s: %zu probes, longest %.1f ms, mean %.2f ms", phase, answers.size(), Longest(answers),
                answers.empty() ? 0 : sum / static_cast<double>(answers.size()));
    std::sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.ms > b.ms; });
    for (size_t i = 0; i < answers.size() && i < 3; ++i)
        std::printf("%s%.1f ms at %.2f s", i ? ", " : "; longest: ", answers[i].ms, answers[i].at / 1000.0);
    std::printf("\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_bench_answer FOLDER\\Tarpelo.exe\n");
        return 2;
    }
    AppProcess app = AppProcess::Start(argv[1]);
    HWND main = app.WaitForWindow(L"TfrmAtualizar", 60000);
    const std::wstring caption = L"Executar SQL";
    HWND button = main ? FindChild(main, L"Button", &caption) : nullptr;
    if (!button) {
        std::fprintf(stderr, "no window or button\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    std::vector<Answer> idle;
    std::thread idleProbe([&] { idle = Probe(main, stop); });
    Sleep(2000);
    stop = true;
    idleProbe.join();

    stop = false;
    std::vector<Answer> running;
    LARGE_INTEGER started, ended;
    QueryPerformanceCounter(&started);
    std::thread runProbe([&] { running = Probe(main, stop); });
    ClickButton(button);
    WaitUntil([&] { return OverlayShown(app); }, 10000, 5);
    // The run has ended when the overlay is gone; a box would mean it did not run clean.
    WaitUntil([&] { return !OverlayShown(app) || app.WaitForMessageBox(0).has_value(); }, 600000, 20);
    QueryPerformanceCounter(&ended);
    // The end of the run is part of it: a stall right after the overlay goes would be hidden
    // if probing stopped here.
    Sleep(kAfterEndMs);
    stop = true;
    runProbe.join();

    const auto box = app.WaitForMessageBox(500);
    if (box) std::printf("the run ended with a box: %ls\n", box->text.c_str());
    Report("idle window (peer)", idle);
    Report("from the click to 3 s after the end", running);
    std::printf("run: %.1f s\n", Milliseconds(started, ended) / 1000.0);
    const double longestIdle = Longest(idle), longestRun = Longest(running);
    std::printf("longest answer during the run / idle: %.1f\n", longestIdle > 0 ? longestRun / longestIdle : 0.0);
    std::printf("figures: longest-run-ms=%.1f longest-idle-ms=%.1f\n", longestRun, longestIdle);
    PostMessageW(main, WM_CLOSE, 0, 0);
    app.WaitForExit(20000);
    return box ? 1 : 0;
}
