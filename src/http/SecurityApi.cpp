#include "http/SecurityApi.h"

#include "http/HttpErrors.h"
#include "win/Win32Error.h"

namespace tarpelo::http {

namespace {

[[noreturn]] void Missing(const String& cause) {
    EIdTLSError error(L"Os componentes de conexão segura do Windows não estão disponíveis.");
    error.Cause = cause;
    throw error;
}

// By its full path in the system folder: a DLL of the same name beside the program or in the
// current folder must never be taken instead.
HMODULE LoadSystemLibrary(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) Missing(win::DescribeOSError(L"GetSystemDirectoryW", ::GetLastError()));
    const String path = String(folder, length) + L"\\" + name;
    HMODULE module = ::LoadLibraryW(path.c_str());
    if (!module) {
        const DWORD error = ::GetLastError();
        Missing(win::DescribeOSError((L"LoadLibraryW(" + path + L")").c_str(), error));
    }
    return module;
}

template <typename Function>
Function Entry(HMODULE module, const char* name) {
    auto* entry = ::GetProcAddress(module, name);
    if (!entry) Missing(L"GetProcAddress: " + Utf8ToUtf16(name) + L" não encontrada");
    return reinterpret_cast<Function>(reinterpret_cast<void*>(entry));
}

TSecurityApi Load() {
    TSecurityApi api{};
    const HMODULE secur32 = LoadSystemLibrary(L"secur32.dll");
    const auto init = Entry<INIT_SECURITY_INTERFACE_W>(secur32, SECURITY_ENTRYPOINT_ANSIW);
    api.Sspi = init();
    if (!api.Sspi) Missing(L"InitSecurityInterfaceW devolveu nulo");
    const HMODULE crypt32 = LoadSystemLibrary(L"crypt32.dll");
    api.CertGetCertificateChain = Entry<decltype(api.CertGetCertificateChain)>(crypt32, "CertGetCertificateChain");
    api.CertVerifyCertificateChainPolicy =
        Entry<decltype(api.CertVerifyCertificateChainPolicy)>(crypt32, "CertVerifyCertificateChainPolicy");
    api.CertFreeCertificateChain = Entry<decltype(api.CertFreeCertificateChain)>(crypt32, "CertFreeCertificateChain");
    api.CertFreeCertificateContext =
        Entry<decltype(api.CertFreeCertificateContext)>(crypt32, "CertFreeCertificateContext");
    api.CertFindExtension = Entry<decltype(api.CertFindExtension)>(crypt32, "CertFindExtension");
    api.CryptDecodeObjectEx = Entry<decltype(api.CryptDecodeObjectEx)>(crypt32, "CryptDecodeObjectEx");
    api.CertGetPublicKeyLength = Entry<decltype(api.CertGetPublicKeyLength)>(crypt32, "CertGetPublicKeyLength");
    api.CertNameToStrW = Entry<decltype(api.CertNameToStrW)>(crypt32, "CertNameToStrW");
    return api;
}

}  // namespace

const TSecurityApi& SecurityApi() {
    // A failed load raises out of the initialisation, so the next transfer tries again.
    static const TSecurityApi api = Load();
    return api;
}

// Only objects made through the table exist to be freed, so it is loaded by then.
void FreeCertificate(PCCERT_CONTEXT c) { SecurityApi().CertFreeCertificateContext(c); }
void FreeCertificateChain(PCCERT_CHAIN_CONTEXT c) { SecurityApi().CertFreeCertificateChain(c); }
void FreeSspiBuffer(void* p) { SecurityApi().Sspi->FreeContextBuffer(p); }
void FreeCredentials(SecHandle* h) { SecurityApi().Sspi->FreeCredentialsHandle(h); }
void DeleteContext(SecHandle* h) { SecurityApi().Sspi->DeleteSecurityContext(h); }

}  // namespace tarpelo::http
