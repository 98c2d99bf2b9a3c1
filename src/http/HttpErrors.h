// Errors of the HTTP client. Pure: the reply parser raises them natively too.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo::http {

TARPELO_EXCEPTION(EIdException, Exception);
// The address cannot be used: neither http:// nor https://, a bad host or port, characters a
// request line cannot carry.
TARPELO_EXCEPTION(EIdURIException, EIdException);
// The server's reply breaks the protocol: a bad status line, header, length or chunk.
TARPELO_EXCEPTION(EIdReplyError, EIdException);
// The connection ended before the reply was complete.
TARPELO_EXCEPTION(EIdConnClosedGracefully, EIdException);
TARPELO_EXCEPTION(EIdConnectTimeout, EIdException);
TARPELO_EXCEPTION(EIdReadTimeout, EIdException);
// The secure connection could not be made or kept: a failed handshake, a certificate that
// is not trusted, expired or issued to another name, a protocol older than TLS 1.2, bytes
// that are not TLS records. Cause names the call and the status behind it.
TARPELO_EXCEPTION(EIdTLSError, EIdException);

// A status outside the success class; ErrorCode is the status.
class EIdHTTPProtocolException : public EIdException {
public:
    EIdHTTPProtocolException(String message, int code)
        : EIdException(std::move(message)), ErrorCode(code) {}
    const wchar_t* ClassName() const override { return L"EIdHTTPProtocolException"; }
    int ErrorCode;
};

// A failed socket call; ErrorCode is the Winsock error.
class EIdSocketError : public EIdException {
public:
    EIdSocketError(String message, int code) : EIdException(std::move(message)), ErrorCode(code) {}
    const wchar_t* ClassName() const override { return L"EIdSocketError"; }
    int ErrorCode;
};

}  // namespace tarpelo::http
