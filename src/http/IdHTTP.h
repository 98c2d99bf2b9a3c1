// The HTTP/1.1 client over Winsock that fetches the program update: one GET, in the clear or
// inside TLS (Schannel) for an https:// address, whose reply body streams into a sink (the
// open archive file) as it arrives.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/Components.h"
#include "core/SysUtils.h"
#include "http/BodySink.h"
#include "http/HttpErrors.h"

namespace tarpelo::http {

// The request's stored settings. Only Accept and UserAgent reach the wire; the others keep
// the values that mean "not set", and Get refuses anything else rather than ignore it.
struct TIdHTTPRequest {
    String Accept = L"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    String UserAgent = L"Mozilla/3.0 (compatible; Indy Library)";
    bool BasicAuthentication = false;
    int64_t ContentLength = -1;
    int64_t ContentRangeStart = -1;
    int64_t ContentRangeEnd = -1;
    int64_t ContentRangeInstanceLength = -1;
    struct {
        String Units = L"bytes";
        int Count = 0;  // no ranges: the whole resource
    } Ranges;
};

struct TIdProxyParams {
    String ProxyServer;
    int ProxyPort = 0;
    bool BasicAuthentication = false;
};

enum TIdHTTPOption { hoForceEncodeParams = 1 };

// Writes the body to an open file handle, in the pieces it arrives in. Does not own the handle.
class THandleSink : public TBodySink {
public:
    explicit THandleSink(HANDLE file) : file_(file) {}
    void Write(const char* data, size_t size) override;

private:
    HANDLE file_;
};

class TIdHTTP : public TComponent {
public:
    explicit TIdHTTP(TComponent* owner);
    ~TIdHTTP() override;
    const wchar_t* ClassName() const override { return L"TIdHTTP"; }

    TIdHTTPRequest Request;
    TIdProxyParams ProxyParams;
    unsigned HTTPOptions = hoForceEncodeParams;
    bool HandleRedirects = false;
    // Milliseconds. A dead server fails the transfer instead of holding the caller for ever;
    // tests shorten them.
    DWORD ConnectTimeout = 30000;
    DWORD ReadTimeout = 60000;  // the longest silence while sending or receiving, TLS handshake included

    // Sends one GET for url and passes a 2xx reply's body to dest as it arrives.
    // Raises EIdHTTPProtocolException for any other status (its body is not passed on),
    // EIdSocketError / EIdConnectTimeout / EIdReadTimeout / EIdConnClosedGracefully /
    // EIdReplyError for transport and protocol faults, EIdTLSError for a secure connection
    // that could not be made (a certificate refused among them), EIdURIException for a bad
    // url. Redirects are not followed, and no setting turns the certificate check off.
    void Get(const String& url, TBodySink& dest);
    // The status of the last reply (0 when none arrived).
    int ResponseCode() const { return responseCode_; }
    // How many body bytes the last reply passed to its destination, also when it failed.
    uint64_t BytesReceived() const { return bytesReceived_; }

private:
    int responseCode_ = 0;
    uint64_t bytesReceived_ = 0;
};

}  // namespace tarpelo::http
