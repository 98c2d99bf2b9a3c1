#include "http/TlsStream.h"

#include <algorithm>
#include <cstring>

#include "http/CertificateRules.h"
#include "http/HttpErrors.h"
#include "http/SecurityApi.h"
#include "http/SecurityStatus.h"
#include "http/ServerCertificate.h"

namespace tarpelo::http {

namespace {

// Room for several 16 KB records per receive, so a fast transfer costs few system calls.
constexpr size_t kReceiveBuffer = 256 * 1024;

constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

[[noreturn]] void RaiseTls(const String& message, const wchar_t* call, SECURITY_STATUS status) {
    EIdTLSError error(message);
    error.Cause = DescribeSecurityStatus(call, static_cast<uint32_t>(status));
    throw error;
}

unique_credentials AcquireCredentials() {
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The chain and the host name are checked after the handshake by VerifyServerCertificate,
    // the same way on every system: Wine's Schannel checks nothing by itself.
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle handle;
    TimeStamp expiry;
    const SECURITY_STATUS status = SecurityApi().Sspi->AcquireCredentialsHandleW(
        nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr, nullptr,
        &handle, &expiry);
    if (status != SEC_E_OK)
        RaiseTls(L"Não foi possível preparar a conexão segura.", L"AcquireCredentialsHandle", status);
    return unique_credentials(handle);
}

const SecBuffer* FindBuffer(const SecBuffer* buffers, size_t count, unsigned long type) {
    for (size_t i = 0; i < count; ++i)
        if (buffers[i].BufferType == type) return &buffers[i];
    return nullptr;
}

}  // namespace

TTlsStream::TTlsStream(TTcpStream& tcp, const String& host)
    // An address sends no server name: SNI carries host names only.
    : tcp_(tcp),
      host_(host),
      sendServerName_(!HostAddress(Utf16ToUtf8(host))),
      credentials_(AcquireCredentials()),
      in_(kReceiveBuffer) {
    Handshake();
    CheckProtocol();
    VerifyServerCertificate(context_.get(), host_);
    const SECURITY_STATUS status =
        SecurityApi().Sspi->QueryContextAttributesW(context_.get(), SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK)
        RaiseTls(L"Não foi possível preparar a conexão segura.", L"QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES)",
                 status);
    out_.resize(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
}

void TTlsStream::ReceiveHandshakeBytes() {
    const auto [room, roomSize] = in_.Space();
    const size_t received = tcp_.ReceiveSome(room, roomSize);
    if (received == 0) {
        // A server that gave up with an alert closes at once, often before Schannel saw it.
        const THandshakeFailure told = DescribeHandshakeFailure(0, observer_, host_);
        const bool serverSaid = observer_.Alert() || observer_.AskedForClientCertificate();
        EIdTLSError error(serverSaid ? told.Message
                                     : L"O servidor " + host_ + L" encerrou a conexão durante a negociação TLS.");
        error.Cause = L"recv: conexão encerrada pelo servidor antes do fim da negociação" +
                      (told.Detail.empty() ? String() : L"; " + told.Detail);
        throw error;
    }
    observer_.Feed(room, received);
    in_.Commit(received);
}

[[noreturn]] void TTlsStream::RaiseHandshakeFailure(SECURITY_STATUS status) {
    const THandshakeFailure failure = DescribeHandshakeFailure(static_cast<uint32_t>(status), observer_, host_);
    EIdTLSError error(failure.Message);
    error.Cause = DescribeSecurityStatus(L"InitializeSecurityContext", static_cast<uint32_t>(status)) +
                  (failure.Detail.empty() ? String() : L"; " + failure.Detail);
    throw error;
}

// A failed round may still leave an alert for the server: sent if the line allows, since the
// failure itself is what the caller must hear about.
void TTlsStream::SendToken(const void* token, size_t size, bool failing) {
    try {
        tcp_.SendAll(static_cast<const char*>(token), size);
    } catch (const Exception&) {
        if (!failing) throw;
    }
}

// Each round hands Schannel every whole record received so far and sends what it answers,
// until it says the handshake is complete. What it leaves over is the start of the reply.
void TTlsStream::Handshake() {
    bool first = true;
    for (;;) {
        size_t offered = 0;
        if (!first) {
            offered = in_.WholeRecordBytes();
            if (offered == 0) {
                ReceiveHandshakeBytes();
                continue;
            }
        }
        SecBuffer inBuffers[2] = {
            {static_cast<unsigned long>(offered), SECBUFFER_TOKEN, const_cast<char*>(in_.Pending().data())},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc input{SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc output{SECBUFFER_VERSION, 1, outBuffers};
        CtxtHandle created{};
        ULONG attributes = 0;
        TimeStamp expiry;
        SEC_WCHAR* const serverName = sendServerName_ ? const_cast<SEC_WCHAR*>(host_.c_str()) : nullptr;
        const SECURITY_STATUS status = SecurityApi().Sspi->InitializeSecurityContextW(
            credentials_.get(), first ? nullptr : context_.get(), serverName, kContextRequest, 0, 0,
            first ? nullptr : &input, 0, first ? &created : context_.get(), &output, &attributes, &expiry);
        const unique_sspi_buffer token(outBuffers[0].pvBuffer);
        if (first && status >= 0) context_.reset(created);
        first = false;

        if (token && outBuffers[0].cbBuffer > 0) SendToken(token.get(), outBuffers[0].cbBuffer, status < 0);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            ReceiveHandshakeBytes();
            continue;
        }
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            const SecBuffer* extra = FindBuffer(inBuffers, 2, SECBUFFER_EXTRA);
            in_.Consume(offered - (extra ? std::min<size_t>(extra->cbBuffer, offered) : 0));
            if (status == SEC_E_OK) return;
            continue;
        }
        RaiseHandshakeFailure(status);
    }
}

// The credentials offer TLS 1.2 only; this holds the line should a system negotiate an
// older version anyway (Wine, given the newer SCH_CREDENTIALS, ignores its disabled list).
void TTlsStream::CheckProtocol() {
    SecPkgContext_ConnectionInfo info{};
    const SECURITY_STATUS status =
        SecurityApi().Sspi->QueryContextAttributesW(context_.get(), SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK)
        RaiseTls(L"Não foi possível preparar a conexão segura.", L"QueryContextAttributes(SECPKG_ATTR_CONNECTION_INFO)",
                 status);
    if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
        EIdTLSError error(L"O servidor " + host_ + L" não oferece TLS 1.2 ou mais recente.");
        error.Cause = L"protocolo negociado " + HexCode(info.dwProtocol);
        throw error;
    }
}

void TTlsStream::SendAll(const char* data, size_t size) {
    while (size > 0) {
        const unsigned long piece = static_cast<unsigned long>(std::min<size_t>(size, sizes_.cbMaximumMessage));
        char* header = out_.data();
        char* body = header + sizes_.cbHeader;
        std::memcpy(body, data, piece);
        SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, header},
                                {piece, SECBUFFER_DATA, body},
                                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, body + piece},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = SecurityApi().Sspi->EncryptMessage(context_.get(), 0, &message, 0);
        if (status != SEC_E_OK)
            RaiseTls(L"Falha na conexão segura com o servidor " + host_ + L".", L"EncryptMessage", status);
        // Header, data and trailer lie back to back, each as long as Schannel says it used.
        tcp_.SendAll(header, buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        data += piece;
        size -= piece;
    }
}

// One record per call, so that what Schannel decrypts in place is inside that record and
// nothing is left over; the plaintext is packed at the buffer's front.
void TTlsStream::DecryptWholeRecords() {
    while (!closed_) {
        const std::optional<TTlsRecord> record = in_.NextRecord();
        if (!record) return;
        SecBuffer buffers[4] = {{static_cast<unsigned long>(record->Size), SECBUFFER_DATA, record->Data},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = SecurityApi().Sspi->DecryptMessage(context_.get(), &message, 0, nullptr);
        if (status == SEC_I_CONTEXT_EXPIRED) {  // the server's closing alert
            closed_ = true;
            closedWithAlert_ = true;
            return;
        }
        if (status == SEC_I_RENEGOTIATE)
            RaiseTls(L"O servidor " + host_ + L" pediu uma nova negociação TLS no meio da transferência.",
                     L"DecryptMessage", status);
        if (status != SEC_E_OK)
            RaiseTls(L"Falha na conexão segura com o servidor " + host_ + L".", L"DecryptMessage", status);
        const SecBuffer* plain = FindBuffer(buffers, 4, SECBUFFER_DATA);
        const SecBuffer* extra = FindBuffer(buffers, 4, SECBUFFER_EXTRA);
        if (plain && plain->cbBuffer > 0) {
            in_.KeepPlain(static_cast<const char*>(plain->pvBuffer), plain->cbBuffer);
        } else if (record->Type == tls::kAlert) {
            // Wine's Schannel reports the closing alert as an empty success.
            closed_ = true;
            closedWithAlert_ = true;
        }
        in_.Consume(record->Size - (extra ? std::min<size_t>(extra->cbBuffer, record->Size) : 0));
    }
}

std::string_view TTlsStream::Receive() {
    for (;;) {
        DecryptWholeRecords();
        const std::string_view plain = in_.TakePlain();
        if (!plain.empty() || closed_) return plain;
        const auto [room, roomSize] = in_.Space();
        const size_t received = tcp_.ReceiveSome(room, roomSize);
        if (received == 0) {
            // Cut without TLS's closing alert: the reply parser decides whether the body is
            // complete (its length, its last chunk) or was cut short (EndedWithAlert).
            closed_ = true;
            return {};
        }
        in_.Commit(received);
    }
}

}  // namespace tarpelo::http
