#include "sign/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace tarpelo::sign {

namespace {

// Marks OpenSSL's configuration as loaded before anything else can load it: an openssl.cnf
// found on the machine must not change how signatures are checked.
void SkipConfiguration() {
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    if (!ready) throw ECryptoError(L"Não foi possível iniciar a biblioteca criptográfica (OPENSSL_init_crypto).");
}

[[noreturn]] void RaiseCryptoError(const wchar_t* call) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    ECryptoError error(String(L"Falha na biblioteca criptográfica (") + call + L").");
    error.Cause = String(call) + L": " + Utf8ToUtf16(text);
    throw error;
}

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

struct TBlake2b512::Context {
    std::unique_ptr<EVP_MD_CTX, MdContextFree> md;
};

TBlake2b512::TBlake2b512() : context_(std::make_unique<Context>()) {
    SkipConfiguration();
    context_->md.reset(EVP_MD_CTX_new());
    if (!context_->md) RaiseCryptoError(L"EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(context_->md.get(), EVP_blake2b512(), nullptr) != 1) RaiseCryptoError(L"EVP_DigestInit_ex");
}

TBlake2b512::~TBlake2b512() = default;

void TBlake2b512::Update(const void* data, size_t size) {
    if (EVP_DigestUpdate(context_->md.get(), data, size) != 1) RaiseCryptoError(L"EVP_DigestUpdate");
}

TBlake2b512::Digest TBlake2b512::Final() {
    Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &size) != 1 || size != digest.size())
        RaiseCryptoError(L"EVP_DigestFinal_ex");
    return digest;
}

bool VerifyEd25519(const TEd25519Key& key, const uint8_t* message, size_t size, const TEd25519Signature& signature) {
    SkipConfiguration();
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    // OpenSSL refuses some byte strings as keys (not a point on the curve): such a key
    // verifies nothing.
    if (!pkey) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdContextFree> md(EVP_MD_CTX_new());
    if (!md) RaiseCryptoError(L"EVP_MD_CTX_new");
    if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) != 1)
        RaiseCryptoError(L"EVP_DigestVerifyInit_ex");
    const int verdict = EVP_DigestVerify(md.get(), signature.data(), signature.size(), message, size);
    ERR_clear_error();  // a refused signature leaves an entry in the thread's error queue
    return verdict == 1;
}

}  // namespace tarpelo::sign
