// Errors of the HTTP client. Pure: the reply parser raises them natively too.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo::http {

TARPELO_EXCEPTION(EIdException, Exception);
// The address cannot be used: not http://, a bad host or port, characters a request line
// cannot carry.
TARPELO_EXCEPTION(EIdURIException, EIdException);
// The server's reply breaks the protocol: a bad status line, header, length or chunk.
TARPELO_EXCEPTION(EIdReplyError, EIdException);
// The connection ended before the reply was complete.
TARPELO_EXCEPTION(EIdConnClosedGracefully, EIdException);
TARPELO_EXCEPTION(EIdConnectTimeout, EIdException);
TARPELO_EXCEPTION(EIdReadTimeout, EIdException);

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
