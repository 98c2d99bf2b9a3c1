#include "http/IdHTTP.h"

#include <winsock2.h>

#include "win/Win32Error.h"

namespace tarpelo::http {

void THandleSink::Write(const char* data, size_t size) {
    while (size > 0) {
        const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file_, data, piece, &written, nullptr) || written == 0)
            win::RaiseLastOSError(L"WriteFile");
        data += written;
        size -= written;
    }
}

TIdHTTP::TIdHTTP(TComponent* owner) : TComponent(owner) {}

TIdHTTP::~TIdHTTP() = default;

void TIdHTTP::Get(const String& url, TBodySink& dest) {
    // The transfer lands in the next commit.
    throw EIdException(L"Cliente HTTP ainda não disponível.");
}

}  // namespace tarpelo::http
