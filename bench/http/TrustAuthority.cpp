// Trusts a throwaway certificate authority (DER file) in the current user's Root store of the
// benchmark's Wine prefix, or removes it again, so the HTTPS download can verify its server:
//   http_bench_trust add|remove <authority.der>
// Kept out of the download benchmark itself, whose memory would otherwise include crypt32.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> ReadFileBytes(const wchar_t* path) {
    std::vector<BYTE> bytes;
    HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    BYTE buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    ::CloseHandle(file);
    return bytes;
}

bool Add(const std::vector<BYTE>& der) {
    HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!root) return false;
    const bool added = ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // Written to the registry now, where the download's chain engine reads it.
    ::CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    ::CertCloseStore(root, 0);
    return added;
}

// Wine's Root store does not delete what was added to it, so the registry key named by the
// certificate's thumbprint goes instead.
bool Remove(const std::vector<BYTE>& der) {
    PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!cert) return false;
    BYTE hash[20];
    DWORD size = sizeof(hash);
    const bool hashed = ::CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size);
    ::CertFreeCertificateContext(cert);
    if (!hashed) return false;
    std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
    for (DWORD i = 0; i < size; ++i) {
        key += L"0123456789ABCDEF"[hash[i] >> 4];
        key += L"0123456789ABCDEF"[hash[i] & 15];
    }
    return ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str()) == ERROR_SUCCESS;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring action = argc == 3 ? argv[1] : L"";
    if (action != L"add" && action != L"remove") {
        std::fwprintf(stderr, L"usage: http_bench_trust add|remove <authority.der>\n");
        return 2;
    }
    const std::vector<BYTE> der = ReadFileBytes(argv[2]);
    if (der.empty() || !(action == L"add" ? Add(der) : Remove(der))) {
        std::fwprintf(stderr, L"cannot %ls %ls\n", action.c_str(), argv[2]);
        return 1;
    }
    return 0;
}
