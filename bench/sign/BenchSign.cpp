// Checks one file against its minisign signature and prints the rate and the peak working set:
//   bench_sign <file> <public key line>
// (the signature is <file>.minisig).
#include <windows.h>
#include <psapi.h>

#include <cstdio>

#include "sign/FileSignature.h"

using namespace tarpelo;

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_sign <file> <public key line>\n");
        return 2;
    }
    sign::TPublicKey key;
    String reason;
    // A key that does not parse exits with 2, the same code as a usage error, before anything is
    // timed.
    if (!sign::ParsePublicKey(Utf16ToUtf8(argv[2]), key, reason)) {
        std::fprintf(stderr, "bad key: %s\n", Utf16ToUtf8(reason).c_str());
        return 2;
    }
    LARGE_INTEGER frequency, start, end;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    // The clock covers only the verification: key parsing is outside it, and the signature's path
    // comes from the file's path through SignatureFileOf.
    const sign::TSignatureVerdict verdict = sign::VerifyFileSignature(argv[1], sign::SignatureFileOf(argv[1]), key);
    ::QueryPerformanceCounter(&end);
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);

    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    ::GetFileAttributesExW(argv[1], GetFileExInfoStandard, &attributes);
    // The size is rebuilt from its two 32-bit halves and counted in decimal megabytes; for
    // example, high 1 and low 0 give 4294.967296 MB.
    const double megabytes =
        (static_cast<double>(attributes.nFileSizeHigh) * 4294967296.0 + attributes.nFileSizeLow) / 1e6;
    PROCESS_MEMORY_COUNTERS memory{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory);
    // peak_mb is also decimal, bytes divided by 1e6.
    std::printf("status=%s seconds=%.3f mb_per_s=%.0f peak_mb=%.1f\n",
                Utf16ToUtf8(sign::SignatureStatusText(verdict.Status)).c_str(), seconds, megabytes / seconds,
                static_cast<double>(memory.PeakWorkingSetSize) / 1e6);
    // Only a Valid verdict exits with 0; every other status exits with 1.
    return verdict.Status == sign::TSignatureStatus::Valid ? 0 : 1;
}
