/*
 * Turns SSPI and certificate status codes into text for error causes. A table pairs each known
 * code with its winerror.h name, SecurityStatusName searches that table, and
 * DescribeSecurityStatus combines the name, or nothing, with the fixed-width hex from HexCode.
 */
#include "http/SecurityStatus.h"

namespace tarpelo::http {

namespace {

// Pairs a status code with its symbolic name; the name points to a string literal held in the
// table.
struct NamedStatus {
    uint32_t code;
    const wchar_t* name;
};

// The values of winerror.h: SSPI's, then the certificate chain's and trust policy's.
constexpr NamedStatus kStatuses[] = {
    {0x00090312u, L"SEC_I_CONTINUE_NEEDED"},
    {0x00090317u, L"SEC_I_CONTEXT_EXPIRED"},
    {0x00090320u, L"SEC_I_INCOMPLETE_CREDENTIALS"},
    {0x00090321u, L"SEC_I_RENEGOTIATE"},
    {0x80090300u, L"SEC_E_INSUFFICIENT_MEMORY"},
    {0x80090301u, L"SEC_E_INVALID_HANDLE"},
    {0x80090302u, L"SEC_E_UNSUPPORTED_FUNCTION"},
    {0x80090303u, L"SEC_E_TARGET_UNKNOWN"},
    {0x80090304u, L"SEC_E_INTERNAL_ERROR"},
    {0x80090305u, L"SEC_E_SECPKG_NOT_FOUND"},
    {0x80090308u, L"SEC_E_INVALID_TOKEN"},
    {0x8009030Au, L"SEC_E_QOP_NOT_SUPPORTED"},
    {0x8009030Cu, L"SEC_E_LOGON_DENIED"},
    {0x8009030Du, L"SEC_E_UNKNOWN_CREDENTIALS"},
    {0x8009030Eu, L"SEC_E_NO_CREDENTIALS"},
    {0x8009030Fu, L"SEC_E_MESSAGE_ALTERED"},
    {0x80090310u, L"SEC_E_OUT_OF_SEQUENCE"},
    {0x80090311u, L"SEC_E_NO_AUTHENTICATING_AUTHORITY"},
    {0x80090317u, L"SEC_E_CONTEXT_EXPIRED"},
    {0x80090318u, L"SEC_E_INCOMPLETE_MESSAGE"},
    {0x80090320u, L"SEC_E_INCOMPLETE_CREDENTIALS"},
    {0x80090321u, L"SEC_E_BUFFER_TOO_SMALL"},
    {0x80090322u, L"SEC_E_WRONG_PRINCIPAL"},
    {0x80090324u, L"SEC_E_TIME_SKEW"},
    {0x80090325u, L"SEC_E_UNTRUSTED_ROOT"},
    {0x80090326u, L"SEC_E_ILLEGAL_MESSAGE"},
    {0x80090327u, L"SEC_E_CERT_UNKNOWN"},
    {0x80090328u, L"SEC_E_CERT_EXPIRED"},
    {0x80090329u, L"SEC_E_ENCRYPT_FAILURE"},
    {0x80090330u, L"SEC_E_DECRYPT_FAILURE"},
    {0x80090331u, L"SEC_E_ALGORITHM_MISMATCH"},
    {0x80090332u, L"SEC_E_SECURITY_QOS_FAILED"},
    {0x80090349u, L"SEC_E_CERT_WRONG_USAGE"},
    {0x80090350u, L"SEC_E_DOWNGRADE_DETECTED"},
    {0x8009035Du, L"SEC_E_INVALID_PARAMETER"},
    {0x80090367u, L"SEC_E_APPLICATION_PROTOCOL_MISMATCH"},
    {0x800B0101u, L"CERT_E_EXPIRED"},
    {0x800B0102u, L"CERT_E_VALIDITYPERIODNESTING"},
    {0x800B0103u, L"CERT_E_ROLE"},
    {0x800B0104u, L"CERT_E_PATHLENCONST"},
    {0x800B0105u, L"CERT_E_CRITICAL"},
    {0x800B0106u, L"CERT_E_PURPOSE"},
    {0x800B0107u, L"CERT_E_ISSUERCHAINING"},
    {0x800B0108u, L"CERT_E_MALFORMED"},
    {0x800B0109u, L"CERT_E_UNTRUSTEDROOT"},
    {0x800B010Au, L"CERT_E_CHAINING"},
    {0x800B010Bu, L"TRUST_E_FAIL"},
    {0x800B010Cu, L"CERT_E_REVOKED"},
    {0x800B010Du, L"CERT_E_UNTRUSTEDTESTROOT"},
    {0x800B010Eu, L"CERT_E_REVOCATION_FAILURE"},
    {0x800B010Fu, L"CERT_E_CN_NO_MATCH"},
    {0x800B0110u, L"CERT_E_WRONG_USAGE"},
    {0x80096004u, L"TRUST_E_CERT_SIGNATURE"},
    {0x80096019u, L"TRUST_E_BASIC_CONSTRAINTS"},
    {0x80092010u, L"CRYPT_E_REVOKED"},
    {0x80092012u, L"CRYPT_E_NO_REVOCATION_CHECK"},
    {0x80092013u, L"CRYPT_E_REVOCATION_OFFLINE"},
};

}  // namespace

// Formats the value as "0x" and eight hex digits.
String HexCode(uint32_t value) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    String out = L"0x";
    // Takes the nibbles from the highest (shift 28) down to shift 0, so 255 becomes "0x000000FF"
    // with its leading zeros kept.
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
    return out;
}

String SecurityStatusName(uint32_t status) {
    // Linear search in table order; the first entry with an equal code wins.
    for (const NamedStatus& s : kStatuses)
        if (s.code == status) return s.name;
    // An unknown code yields an empty name, and callers test for that.
    return String();
}

String DescribeSecurityStatus(const wchar_t* call, uint32_t status) {
    const String name = SecurityStatusName(status);
    // For example, ("AcquireCredentialsHandle", an unlisted code) gives "AcquireCredentialsHandle
    // falhou (0x…)" with no name part.
    return String(call) + L" falhou (" + (name.empty() ? String() : name + L", ") + HexCode(status) + L")";
}

}  // namespace tarpelo::http
