// Unpacks one archive into a folder the way the program does (open read-only, every entry in
// order, close) and prints the time, the processor time the process used (on a shared machine
// the wall time also counts waiting for a core) and the process's peak working set, which
// under Wine includes Wine's own memory.
//   bench_zip_unpack <archive> <target folder>
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>

#include "zip/ZipFile.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_zip_unpack <archive> <target folder>\n");
        return 2;
    }
    LARGE_INTEGER freq, start, end;
    ::QueryPerformanceFrequency(&freq);
    ::QueryPerformanceCounter(&start);
    int entries = 0;
    try {
        tarpelo::zip::TZipFile zip;
        zip.Open(argv[1], tarpelo::zip::TZipMode::zmRead);
        entries = zip.FileCount();
        zip.ExtractAll(argv[2]);
        zip.Close();
    } catch (const tarpelo::Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    ::QueryPerformanceCounter(&end);
    const double seconds = double(end.QuadPart - start.QuadPart) / double(freq.QuadPart);
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto secondsOf = [](const FILETIME& t) {
        return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc);
    std::printf("entries=%d seconds=%.3f cpu_seconds=%.3f peak_working_set_bytes=%llu peak_private_bytes=%llu\n",
                entries, seconds, secondsOf(user) + secondsOf(kernel),
                static_cast<unsigned long long>(pmc.PeakWorkingSetSize),
                static_cast<unsigned long long>(pmc.PeakPagefileUsage));
    return 0;
}
