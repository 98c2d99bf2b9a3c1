// Downloads one URL into a file the way the program update does (the archive created with
// CreateFileW, the body streamed into it by TIdHTTP::Get) and prints the figures:
//   bytes=<n> seconds=<s> mbps=<MB/s> first_byte_seconds=<s> peak_working_set_mb=<MB>
// (first_byte_seconds: until the first body byte arrived, connection and handshake included).
// With --libraries only, loads what an https:// transfer loads (secur32, crypt32) and prints
// the time and the peak working set of that alone: seconds=<s> peak_working_set_mb=<MB>
// With --warm before the URL, first loads them and opens the Root store once (where Wine
// imports the host's trusted authorities for the first chain a process builds), outside the
// transfer's clock, and prints that first:
//   warm_seconds=<s> libraries_seconds=<s> authorities=<n>
// Both are Wine's own costs inside an https:// transfer's time to the first byte; the warm
// transfer is what is left.
#include <windows.h>
#include <psapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "http/IdHTTP.h"
#include "http/SecurityApi.h"
#include "win/Handles.h"

namespace {

double PeakWorkingSetMb() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof(pmc);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof(pmc));
    return double(pmc.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

// Writes to the file and notes when the first body byte arrived.
class TimedSink : public tarpelo::http::TBodySink {
public:
    explicit TimedSink(HANDLE file) : file_(file) {}
    void Write(const char* data, size_t size) override {
        if (!first_.QuadPart) ::QueryPerformanceCounter(&first_);
        file_.Write(data, size);
    }
    LARGE_INTEGER FirstByte() const { return first_; }

private:
    tarpelo::http::THandleSink file_;
    LARGE_INTEGER first_{};
};

double Seconds(const LARGE_INTEGER& from) {
    LARGE_INTEGER now, freq;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&freq);
    return double(now.QuadPart - from.QuadPart) / double(freq.QuadPart);
}

int LoadLibrariesOnly() {
    LARGE_INTEGER start;
    ::QueryPerformanceCounter(&start);
    tarpelo::http::SecurityApi();
    std::printf("seconds=%.3f peak_working_set_mb=%.1f\n", Seconds(start), PeakWorkingSetMb());
    return 0;
}

void Warm() {
    LARGE_INTEGER start;
    ::QueryPerformanceCounter(&start);
    tarpelo::http::SecurityApi();
    const double libraries = Seconds(start);
    // From the crypt32 the layer loaded: importing it here would load it before the clock starts.
    const HMODULE crypt32 = ::GetModuleHandleW(L"crypt32.dll");
    const auto open = reinterpret_cast<decltype(&::CertOpenStore)>(
        reinterpret_cast<void*>(::GetProcAddress(crypt32, "CertOpenStore")));
    const auto next = reinterpret_cast<decltype(&::CertEnumCertificatesInStore)>(
        reinterpret_cast<void*>(::GetProcAddress(crypt32, "CertEnumCertificatesInStore")));
    const auto close = reinterpret_cast<decltype(&::CertCloseStore)>(
        reinterpret_cast<void*>(::GetProcAddress(crypt32, "CertCloseStore")));
    HCERTSTORE root = open(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    int count = 0;
    for (PCCERT_CONTEXT c = nullptr; root && (c = next(root, c)) != nullptr;) ++count;
    if (root) close(root, 0);
    std::printf("warm_seconds=%.3f libraries_seconds=%.3f authorities=%d\n", Seconds(start), libraries, count);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"--libraries") return LoadLibrariesOnly();
    if (argc == 4 && std::wstring(argv[1]) == L"--warm") {
        Warm();
        --argc;
        ++argv;
    }
    if (argc != 3) {
        std::fwprintf(stderr, L"usage: http_download_bench [--warm] <url> <file>\n");
        return 2;
    }
    try {
        tarpelo::win::unique_hfile file(::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            std::fwprintf(stderr, L"cannot create %ls\n", argv[2]);
            return 1;
        }
        tarpelo::http::TIdHTTP http(nullptr);
        TimedSink sink(file.get());
        LARGE_INTEGER freq, start, end;
        ::QueryPerformanceFrequency(&freq);
        ::QueryPerformanceCounter(&start);
        http.Get(argv[1], sink);
        file.reset();
        ::QueryPerformanceCounter(&end);
        const double seconds = double(end.QuadPart - start.QuadPart) / double(freq.QuadPart);
        const double firstByte = double(sink.FirstByte().QuadPart - start.QuadPart) / double(freq.QuadPart);
        WIN32_FILE_ATTRIBUTE_DATA attrs;
        ::GetFileAttributesExW(argv[2], GetFileExInfoStandard, &attrs);
        const double bytes = double((ULONGLONG(attrs.nFileSizeHigh) << 32) | attrs.nFileSizeLow);
        std::printf("bytes=%.0f seconds=%.3f mbps=%.1f first_byte_seconds=%.3f peak_working_set_mb=%.1f\n", bytes,
                    seconds, bytes / 1e6 / seconds, firstByte, PeakWorkingSetMb());
        return 0;
    } catch (const tarpelo::Exception& e) {
        std::fprintf(stderr, "download failed: %s (%s)\n", e.what(), tarpelo::Utf16ToUtf8(e.Cause).c_str());
        return 1;
    }
}
