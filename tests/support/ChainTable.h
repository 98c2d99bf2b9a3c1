// The hand-made certificate chains (tls_front.py's CHAINS, made by openssl per run under the
// test authority) with the verdict each must get: the platform's chain policy first, then
// our own rules. The client's tests and the real program's share it.
#pragma once

namespace tarpelo::testing {

struct ChainRow {
    const char* chain;
    const char* host;         // the address's host: a name, or an address (then no SNI)
    const char* messagePart;  // kAccepted, or a part of the refusal's message
    const char* causePart;    // a part of the refusal's cause, for the log
};

inline constexpr const char* kAccepted = nullptr;

inline const ChainRow kChainRows[] = {
    {"trusted", "localhost", kAccepted, ""},
    {"trusted", "127.0.0.1", kAccepted, ""},
    {"chain-good", "localhost", kAccepted, ""},
    {"leaf-ec", "localhost", kAccepted, ""},
    {"leaf-nousage", "localhost", kAccepted, ""},
    {"inter-serverauth", "localhost", kAccepted, ""},
    {"inter-anyusage", "localhost", kAccepted, ""},
    {"leaf-ip-only", "127.0.0.1", kAccepted, ""},
    // Signed with MD5 or SHA-1, on the server's certificate or the intermediate's.
    {"leaf-md5", "localhost", "assinatura fraca", "md5RSA"},
    {"leaf-sha1", "localhost", "assinatura fraca", "sha1RSA"},
    {"inter-sha1", "localhost", "assinatura fraca", "certificado 1 da cadeia (CN=Intermediaria inter-sha1) assinado com sha1RSA"},
    {"inter-md5-leaf", "localhost", "assinatura fraca", "certificado 0 da cadeia (CN=localhost) assinado com md5RSA"},
    {"leaf-rsa1024", "localhost", "chave RSA curta demais (1024 bits", "regra própria"},
    {"inter-rsa1024", "localhost", "chave RSA curta demais (1024 bits", "certificado 1 da cadeia"},
    // An intermediate for client authentication only.
    {"inter-clientauth", "localhost", "não serve para identificar um servidor", "1.3.6.1.5.5.7.3.2"},
    {"leaf-clientauth", "localhost", "não serve para identificar um servidor", ""},
    {"leaf-cn-only", "localhost", "não traz nomes alternativos", "sem a extensão subjectAltName"},
    // A DNS wildcard never stands for an address.
    {"leaf-wildcard-ip", "127.0.0.1", "não é do servidor 127.0.0.1", "DNS:*.0.0.1"},
    {"leaf-ip-as-dns", "127.0.0.1", "não é do servidor 127.0.0.1", "DNS:127.0.0.1"},
    {"leaf-dns-only", "127.0.0.1", "não é do servidor 127.0.0.1", "DNS:localhost"},
    {"leaf-other-ip", "127.0.0.1", "não é do servidor 127.0.0.1", "IP:127.0.0.2"},
    {"leaf-ip-only", "localhost", "não é do servidor localhost", ""},
    {"leaf-wildcard", "localhost", "não é do servidor localhost", ""},
};

}  // namespace tarpelo::testing
