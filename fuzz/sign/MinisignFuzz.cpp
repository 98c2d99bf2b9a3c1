// Feeds arbitrary bytes to the minisign parser as a signature file and as a key line, and to
// the base64 decoder, checking what a success promises: base64 that decodes encodes back to
// the same text (one spelling per value), and a trusted comment is one line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sign/Base64.h"
#include "sign/Minisign.h"

namespace {

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t block = uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) block |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) block |= bytes[i + 2];
        out += alphabet[(block >> 18) & 63];
        out += alphabet[(block >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(block >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[block & 63] : '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto bytes = tarpelo::sign::DecodeBase64(text))
        if (EncodeBase64(*bytes) != text) abort();

    tarpelo::sign::TSignatureFile signature;
    tarpelo::String reason;
    if (tarpelo::sign::ParseSignatureFile(text, signature, reason)) {
        const std::string& comment = signature.TrustedComment;
        if (comment.find('\n') != std::string::npos) abort();
        if (text.find("trusted comment: " + comment) == std::string_view::npos) abort();
    } else if (reason.empty()) {
        abort();
    }

    tarpelo::sign::TPublicKey key;
    reason.clear();
    if (!tarpelo::sign::ParsePublicKey(text, key, reason) && reason.empty()) abort();
    return 0;
}
