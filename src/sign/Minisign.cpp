/*
 * Parses minisign public key lines and signature files into fixed-size byte arrays. Anything not
 * in the exact expected shape is rejected with a Portuguese reason instead of an exception. Each
 * parser decodes base64 strictly, checks the byte count and the two-byte algorithm tag, then
 * copies the fields at fixed offsets with CopyBytes. SignatureStatusText and KeyIdText turn parsed
 * values into text for messages.
 */
#include "sign/Minisign.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "sign/Base64.h"

namespace tarpelo::sign {

namespace {

constexpr char kKeyAlgorithm[] = "Ed";
constexpr char kPrehashedAlgorithm[] = "ED";
constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
constexpr size_t kAlgorithmSize = 2;
// 2 + 8 + 32 = 42 bytes, which base64 spells in 56 characters.
constexpr size_t kPublicKeySize = kAlgorithmSize + sizeof(TKeyId) + sizeof(TEd25519Key);
// 2 + 8 + 64 = 74 bytes for the second line of a signature file.
constexpr size_t kSignatureLineSize = kAlgorithmSize + sizeof(TKeyId) + sizeof(TEd25519Signature);

std::string_view TrimSpaces(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr clamps at the end, so a text shorter than the prefix compares unequal instead of
    // throwing.
    return text.substr(0, prefix.size()) == prefix;
}

template <size_t N>
void CopyBytes(const std::vector<uint8_t>& from, size_t at, std::array<uint8_t, N>& to) {
    // There is no bounds check. Callers compare the decoded size with the full layout first, so at
    // + N never passes the end.
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, to.begin());
}

// Splits text into lines at "\n", dropping one "\r" before it; a final line end adds no line.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Empty text gives no lines, and "a\r\nb\n" gives "a" and "b". "a\n\nb" keeps its empty middle
    // line, which ParseSignatureFile then counts as one of its four.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Lets each check store its reason and return false in one statement.
bool Fail(String& reason, String text) {
    reason = std::move(text);
    return false;
}

}  // namespace

bool ParsePublicKey(std::string_view line, TPublicKey& key, String& reason) {
    const std::string_view text = TrimSpaces(line);
    // Only the spaces around the whole line are trimmed. The decoded bytes must then be exactly 42
    // and begin with "Ed".
    if (text.empty()) return Fail(reason, L"a chave pública está vazia");
    const std::optional<std::vector<uint8_t>> bytes = DecodeBase64(text);
    if (!bytes) return Fail(reason, L"a chave pública não está em base64");
    if (bytes->size() != kPublicKeySize)
        return Fail(reason, L"a chave pública deve ter " + IntToStr(kPublicKeySize) + L" bytes, tem " +
                                IntToStr(static_cast<long long>(bytes->size())));
    if (std::memcmp(bytes->data(), kKeyAlgorithm, kAlgorithmSize) != 0)
        return Fail(reason, L"a chave pública não é uma chave Ed25519 do minisign");
    CopyBytes(*bytes, kAlgorithmSize, key.KeyId);
    CopyBytes(*bytes, kAlgorithmSize + sizeof(TKeyId), key.Key);
    return true;
}

bool ParseSignatureFile(std::string_view text, TSignatureFile& signature, String& reason) {
    // The size check comes before splitting, so an oversized text is rejected without being
    // scanned.
    if (text.size() > kMaxSignatureFileSize) return Fail(reason, L"o arquivo de assinatura é grande demais");
    std::vector<std::string_view> lines = SplitLines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();  // blank lines an editor added
    // Only trailing blank lines were dropped, so a blank line in the middle still counts, and
    // exactly four lines must remain.
    if (lines.size() < 4) return Fail(reason, L"o arquivo de assinatura está incompleto");
    if (lines.size() > 4) return Fail(reason, L"o arquivo de assinatura tem linhas a mais");
    if (!StartsWith(lines[0], kUntrustedPrefix))
        return Fail(reason, L"a primeira linha do arquivo de assinatura não é um comentário (\"untrusted comment: \")");

    // The signature line is decoded without trimming. A trailing space breaks the multiple-of-four
    // length or adds a character outside the alphabet, so the line reads as damaged.
    const std::optional<std::vector<uint8_t>> body = DecodeBase64(lines[1]);
    if (!body || body->size() != kSignatureLineSize)
        return Fail(reason, L"a assinatura (segunda linha) está danificada");
    // memcmp is case-sensitive, so "ED" and "Ed" are told apart, and any other tag is refused.
    if (std::memcmp(body->data(), kPrehashedAlgorithm, kAlgorithmSize) == 0)
        signature.Algorithm = TSignatureAlgorithm::Prehashed;
    else if (std::memcmp(body->data(), kKeyAlgorithm, kAlgorithmSize) == 0)
        signature.Algorithm = TSignatureAlgorithm::Legacy;
    else
        return Fail(reason, L"o algoritmo da assinatura não é Ed25519");
    CopyBytes(*body, kAlgorithmSize, signature.KeyId);
    CopyBytes(*body, kAlgorithmSize + sizeof(TKeyId), signature.Signature);

    if (!StartsWith(lines[2], kTrustedPrefix))
        return Fail(reason, L"a terceira linha do arquivo de assinatura não é o comentário assinado (\"trusted comment: \")");
    // The comment is kept byte for byte, with no trimming, because these exact bytes are what the
    // global signature covers.
    signature.TrustedComment = std::string(lines[2].substr(std::strlen(kTrustedPrefix)));

    const std::optional<std::vector<uint8_t>> global = DecodeBase64(lines[3]);
    if (!global || global->size() != sizeof(TEd25519Signature))
        return Fail(reason, L"a assinatura do comentário (quarta linha) está danificada");
    CopyBytes(*global, 0, signature.GlobalSignature);
    return true;
}

const wchar_t* SignatureStatusText(TSignatureStatus status) {
    switch (status) {
        case TSignatureStatus::Valid: return L"assinatura válida";
        case TSignatureStatus::Missing: return L"assinatura ausente";
        case TSignatureStatus::OtherKey: return L"assinada por outra chave";
        // Invalid leaves the switch to share the final return, which also covers any value outside
        // the listed enumerators.
        case TSignatureStatus::Invalid: break;
    }
    return L"assinatura inválida";
}

String KeyIdText(const TKeyId& id) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    String text;
    // Bytes are read from the last to the first, two digits each, so eight bytes give 16
    // characters starting with id[7]. Bytes {0x11, ..., 0x5E} print as "5E...11".
    for (size_t i = id.size(); i-- > 0;) {
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 15];
    }
    return text;
}

}  // namespace tarpelo::sign
