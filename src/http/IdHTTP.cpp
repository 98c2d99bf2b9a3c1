#include "http/IdHTTP.h"

#include <string_view>
#include <vector>

#include "http/ReplyParser.h"
#include "http/Request.h"
#include "http/TcpStream.h"
#include "http/TlsStream.h"
#include "http/Url.h"
#include "win/Win32Error.h"

namespace tarpelo::http {

namespace {

// Big enough that a fast local transfer costs few system calls, small enough to keep the
// process far below the memory the download is allowed.
constexpr size_t kReceiveBuffer = 1024 * 1024;

// Plain HTTP: the bytes as they come off the socket.
class TPlainStream {
public:
    explicit TPlainStream(TTcpStream& tcp) : tcp_(tcp), buffer_(kReceiveBuffer) {}
    void SendAll(const char* data, size_t size) { tcp_.SendAll(data, size); }
    std::string_view Receive() {
        return std::string_view(buffer_.data(), tcp_.ReceiveSome(buffer_.data(), buffer_.size()));
    }
    // In the clear the close is all there is to go by.
    bool EndedWithAlert() const { return true; }

private:
    TTcpStream& tcp_;
    std::vector<char> buffer_;
};

// The same exchange in the clear or inside TLS: the request's bytes do not change.
template <typename Stream>
void Exchange(Stream& stream, const std::string& request, TReplyParser& parser) {
    stream.SendAll(request.data(), request.size());
    while (!parser.Done()) {
        const std::string_view piece = stream.Receive();
        if (piece.empty() && stream.EndedWithAlert())
            parser.Close();
        else if (piece.empty())
            parser.CloseWithoutTlsAlert();
        else
            parser.Feed(piece.data(), piece.size());
    }
}

String Wide(const std::string& ascii) { return String(ascii.begin(), ascii.end()); }

}  // namespace

void THandleSink::Write(const char* data, size_t size) { win::WriteAll(file_, data, size); }

TIdHTTP::TIdHTTP(TComponent* owner) : TComponent(owner) {}

TIdHTTP::~TIdHTTP() = default;

void TIdHTTP::Get(const String& url, TBodySink& dest) {
    responseCode_ = 0;
    bytesReceived_ = 0;
    // Only the stored settings are supported; anything else would be silently ignored.
    if (HandleRedirects || Request.BasicAuthentication || Request.ContentLength != -1 ||
        Request.ContentRangeStart != -1 || Request.ContentRangeEnd != -1 ||
        Request.ContentRangeInstanceLength != -1 || Request.Ranges.Count != 0 ||
        !ProxyParams.ProxyServer.empty() || ProxyParams.BasicAuthentication)
        throw EIdException(L"Configuração do cliente HTTP não suportada.");

    const TUri uri = ParseUri(url);
    const std::string request = BuildGetRequest(uri, Request.Accept, Request.UserAgent);
    TTcpStream tcp(uri, ConnectTimeout, ReadTimeout);
    TReplyParser parser(dest);
    try {
        if (uri.Secure) {
            TTlsStream tls(tcp, Wide(uri.Host));
            Exchange(tls, request, parser);
        } else {
            TPlainStream plain(tcp);
            Exchange(plain, request, parser);
        }
    } catch (...) {
        responseCode_ = parser.Status();
        bytesReceived_ = parser.BodyBytes();
        throw;
    }
    responseCode_ = parser.Status();
    bytesReceived_ = parser.BodyBytes();
}

}  // namespace tarpelo::http
