/*
 * Parses the server's TLS records byte by byte as the socket delivers them, and keeps its
 * ServerHello version, whether it sent a CertificateRequest, and its first alert. Feed passes each
 * byte to OnRecordByte, which frames records and hands handshake bytes to OnHandshakeByte. Partial
 * headers, messages and alerts are kept in member strings, so any split of the input gives the
 * same result. DescribeHandshakeFailure then reads these facts together with Schannel's status to
 * choose the user's message and the log detail.
 */
#include "http/HandshakeObserver.h"

#include "http/SecurityStatus.h"
#include "http/TlsRecords.h"

namespace tarpelo::http {

namespace {

constexpr uint8_t kServerHello = 2;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint16_t kTls12 = 0x0303;

// Schannel's statuses that name the cause themselves (on Windows).
constexpr uint32_t kIncompleteCredentialsInfo = 0x00090320u;  // SEC_I_INCOMPLETE_CREDENTIALS
constexpr uint32_t kIncompleteCredentials = 0x80090320u;      // SEC_E_INCOMPLETE_CREDENTIALS
constexpr uint32_t kUnsupportedFunction = 0x80090302u;        // SEC_E_UNSUPPORTED_FUNCTION: no common protocol
constexpr uint32_t kAlgorithmMismatch = 0x80090331u;          // SEC_E_ALGORITHM_MISMATCH

// Alerts by their description byte.
constexpr uint8_t kHandshakeFailure = 40;
constexpr uint8_t kProtocolVersion = 70;
constexpr uint8_t kInsufficientSecurity = 71;
constexpr uint8_t kCertificateRequired = 116;

struct NamedAlert {
    uint8_t code;
    const wchar_t* name;
};

// Lookup table for TlsAlertName. A description byte not listed here is shown by its number
// instead.
constexpr NamedAlert kAlerts[] = {
    {0, L"close_notify"},          {10, L"unexpected_message"},     {20, L"bad_record_mac"},
    {22, L"record_overflow"},      {40, L"handshake_failure"},      {42, L"bad_certificate"},
    {43, L"unsupported_certificate"}, {44, L"certificate_revoked"}, {45, L"certificate_expired"},
    {46, L"certificate_unknown"},  {47, L"illegal_parameter"},      {48, L"unknown_ca"},
    {49, L"access_denied"},        {50, L"decode_error"},           {51, L"decrypt_error"},
    {70, L"protocol_version"},     {71, L"insufficient_security"},  {80, L"internal_error"},
    {86, L"inappropriate_fallback"}, {90, L"user_canceled"},        {109, L"missing_extension"},
    {110, L"unsupported_extension"}, {112, L"unrecognized_name"},   {116, L"certificate_required"},
    {120, L"no_application_protocol"},
};

String VersionName(uint16_t version) {
    switch (version) {
    case 0x0300: return L"SSL 3.0";
    case 0x0301: return L"TLS 1.0";
    case 0x0302: return L"TLS 1.1";
    case 0x0303: return L"TLS 1.2";
    default: return L"versão 0x" + HexCode(version).substr(6);
    }
}

// Dereferences Alert() without a check, so it may only be called when an alert was seen. Every
// caller below tests alert first.
String AlertDetail(const THandshakeObserver& seen) {
    return L"alerta TLS do servidor: " + TlsAlertName(*seen.Alert()) + L" (" + std::to_wstring(*seen.Alert()) + L")";
}

}  // namespace

void THandshakeObserver::Feed(const char* data, size_t size) {
    // The loop stops as soon as stopped_ is set, so the rest of the chunk and every later Feed are
    // ignored.
    for (size_t i = 0; i < size && !stopped_; ++i) OnRecordByte(static_cast<uint8_t>(data[i]));
}

void THandshakeObserver::OnRecordByte(uint8_t b) {
    if (header_.size() < tls::kRecordHeader) {
        header_ += static_cast<char>(b);
        if (header_.size() < tls::kRecordHeader) return;
        recordType_ = static_cast<uint8_t>(header_[0]);
        // The record length is big-endian in header bytes 3 and 4: for example, 0x01 0x2c gives
        // 300 body bytes.
        recordLeft_ = (static_cast<size_t>(static_cast<uint8_t>(header_[3])) << 8) | static_cast<uint8_t>(header_[4]);
        const bool known = recordType_ >= tls::kChangeCipherSpec && recordType_ <= tls::kApplicationData;
        // Reading stops on an unknown record type, on a major version other than 3, and on
        // ChangeCipherSpec, because everything after it is encrypted.
        if (!known || header_[1] != 3 || recordType_ == tls::kChangeCipherSpec) stopped_ = true;
        // A record with an empty body gets no body byte to clear the header, so the header is
        // cleared here for the next record.
        if (recordLeft_ == 0) header_.clear();
        return;
    }
    if (recordType_ == tls::kHandshake) {
        OnHandshakeByte(b);
    } else if (recordType_ == tls::kAlert) {
        alertBytes_ += static_cast<char>(b);
        // An alert is two bytes, level then description, and may be split across records. Only the
        // description of the first alert is kept.
        if (alertBytes_.size() == 2) {
            if (!alert_) alert_ = static_cast<uint8_t>(alertBytes_[1]);
            alertBytes_.clear();
        }
    }
    if (--recordLeft_ == 0) header_.clear();
}

// A message's header is its type and a three-byte length; a ServerHello starts with the
// version the server chose.
void THandshakeObserver::OnHandshakeByte(uint8_t b) {
    // The four-byte message header (type, then a 24-bit length) may itself span records, because
    // message_ is not cleared when a record ends.
    if (message_.size() < 4) {
        message_ += static_cast<char>(b);
        if (message_.size() < 4) return;
        messageLeft_ = (static_cast<size_t>(static_cast<uint8_t>(message_[1])) << 16) |
                       (static_cast<size_t>(static_cast<uint8_t>(message_[2])) << 8) |
                       static_cast<uint8_t>(message_[3]);
        if (static_cast<uint8_t>(message_[0]) == kCertificateRequest) askedForCertificate_ = true;
        if (messageLeft_ == 0) message_.clear();
        return;
    }
    // The two bytes after a ServerHello's header are the chosen version: 03 01 gives 0x0301.
    if (static_cast<uint8_t>(message_[0]) == kServerHello && message_.size() < 6) {
        message_ += static_cast<char>(b);
        if (message_.size() == 6)
            serverVersion_ = static_cast<uint16_t>((static_cast<uint8_t>(message_[4]) << 8) | static_cast<uint8_t>(message_[5]));
    }
    if (--messageLeft_ == 0) message_.clear();
}

String TlsAlertName(uint8_t description) {
    for (const NamedAlert& a : kAlerts)
        if (a.code == description) return a.name;
    return L"alerta " + std::to_wstring(description);
}

THandshakeFailure DescribeHandshakeFailure(uint32_t status, const THandshakeObserver& seen, const String& host) {
    const std::optional<uint8_t> alert = seen.Alert();
    // Client-certificate causes are tested first. For the detail, a seen CertificateRequest wins
    // over the alert.
    if (status == kIncompleteCredentialsInfo || status == kIncompleteCredentials || seen.AskedForClientCertificate() ||
        alert == kCertificateRequired)
        return {L"O servidor " + host + L" exige um certificado do cliente, que este programa não tem.",
                seen.AskedForClientCertificate() ? String(L"o servidor pediu um certificado do cliente (CertificateRequest)")
                : alert ? AlertDetail(seen)
                        : String()};
    const String noVersion = L"O servidor " + host + L" não oferece TLS 1.2 ou mais recente.";
    // A ServerHello version already seen takes precedence over the status: 0x0301 reports TLS 1.0
    // even if a handshake_failure alert followed.
    if (seen.ServerVersion() && *seen.ServerVersion() < kTls12)
        return {noVersion, L"o servidor respondeu em " + VersionName(*seen.ServerVersion())};
    if (status == kUnsupportedFunction || alert == kProtocolVersion)
        return {noVersion, alert ? AlertDetail(seen) : String()};
    if (status == kAlgorithmMismatch || alert == kHandshakeFailure || alert == kInsufficientSecurity)
        return {L"O servidor " + host + L" não tem nenhuma cifra em comum com este programa.",
                alert ? AlertDetail(seen) : String()};
    // Fallback for any status and alert not matched above. It still logs the alert when one
    // arrived.
    return {L"Não foi possível estabelecer uma conexão segura com o servidor " + host + L".",
            alert ? AlertDetail(seen) : String()};
}

}  // namespace tarpelo::http
