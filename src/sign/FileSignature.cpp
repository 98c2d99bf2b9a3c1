/*
 * Verifies a file on disk against a minisign signature file. The signature text is read first and
 * handed to TSignatureCheck. Only if that check still needs the file is the file opened and
 * streamed into it in 256 KiB pieces, after which the verdict is taken. A signature file that is
 * absent becomes a Missing verdict, and other open or read failures raise.
 */
#include "sign/FileSignature.h"

#include <vector>

#include "win/Handles.h"
#include "win/Win32Error.h"

namespace tarpelo::sign {

namespace {

win::unique_hfile OpenForReading(const String& path) {
    // FILE_SHARE_READ lets other processes read, but not write, the file while this handle is
    // open.
    return win::unique_hfile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// Reads up to size bytes; fewer only at the end of the file.
size_t ReadSome(HANDLE file, const String& path, char* into, size_t size) {
    DWORD got = 0;
    if (!::ReadFile(file, into, static_cast<DWORD>(size), &got, nullptr))
        win::RaiseOSErrorAs<EInOutError>(L"ReadFile", ::GetLastError(), L"Não é possível ler o arquivo \"" + path + L"\".");
    return got;
}

// The signature file's text, one byte past the largest accepted so that the parser sees an
// oversized file as such.
std::string ReadSignatureText(HANDLE file, const String& path) {
    // With the 16 KiB limit the buffer holds 16385 bytes. A 20000-byte file fills it, and
    // ParseSignatureFile then rejects those 16385 bytes as too large instead of parsing a cut-off
    // text.
    std::string text(kMaxSignatureFileSize + 1, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        const size_t got = ReadSome(file, path, text.data() + filled, text.size() - filled);
        // A read of zero bytes is the end of the file; the loop also stops once the buffer is
        // full.
        if (got == 0) break;
        filled += got;
    }
    text.resize(filled);
    return text;
}

}  // namespace

String SignatureFileOf(const String& path) { return path + L".minisig"; }

TSignatureVerdict VerifyFileSignature(const String& path, const String& signatureFile, const TPublicKey& key) {
    win::unique_hfile signature = OpenForReading(signatureFile);
    if (!signature) {
        // The error code is taken at once, before any other call can overwrite it.
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return {TSignatureStatus::Missing, L"o arquivo \"" + signatureFile + L"\" não existe", {}};
        win::RaiseOSErrorAs<EFOpenError>(L"CreateFileW", error,
                                         L"Não é possível abrir o arquivo \"" + signatureFile + L"\".");
    }
    TSignatureCheck check(key, ReadSignatureText(signature.get(), signatureFile));
    // A damaged signature, or one made with another key, is decided here, before the file is
    // opened, so the archive is never read.
    if (!check.NeedsFile()) return check.Finish();

    win::unique_hfile file = OpenForReading(path);
    if (!file)
        win::RaiseOSErrorAs<EFOpenError>(L"CreateFileW", ::GetLastError(), L"Não é possível abrir o arquivo \"" + path + L"\".");
    std::vector<char> buffer(256 * 1024);
    while (const size_t got = ReadSome(file.get(), path, buffer.data(), buffer.size())) check.Update(buffer.data(), got);
    return check.Finish();
}

}  // namespace tarpelo::sign
