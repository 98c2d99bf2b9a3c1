/*
 * Reads a file from start to end in 256 KiB blocks. Each block goes to TSha256 and its bytes are
 * counted, and the result is the size with the digest in lower-case hexadecimal.
 */
#include "win/FileHash.h"

#include <vector>

#include "core/Sha256.h"
#include "win/Handles.h"
#include "win/Win32Error.h"

namespace tarpelo::win {

TFileDigest HashFile(const String& path) {
    // Shared for writing too: a log or a script another program holds open is still read.
    unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        RaiseOSErrorAs<EFOpenError>(L"CreateFileW", ::GetLastError(), L"Não é possível abrir o arquivo \"" + path + L"\".");
    TSha256 hash;
    TFileDigest digest;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            RaiseOSErrorAs<EInOutError>(L"ReadFile", ::GetLastError(), L"Não é possível ler o arquivo \"" + path + L"\".");
        // ReadFile reporting zero bytes marks the end of the file; an empty file therefore gives
        // size 0 and the digest of no data.
        if (got == 0) break;
        hash.Update(buffer.data(), got);
        // The size counts the bytes actually read, so it always matches the data that was hashed.
        digest.Size += got;
    }
    digest.Sha256 = HexLower(hash.Final());
    return digest;
}

}  // namespace tarpelo::win
