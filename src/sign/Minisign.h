// The minisign formats, parsed without trusting them: the public key line a publisher hands
// out and the signature file written beside a signed archive.
//
//   public key (the second line of minisign.pub): base64 of "Ed" | key id (8) | Ed25519 key (32)
//   signature file, four lines:
//     untrusted comment: <anything>
//     base64 of algorithm (2) | key id (8) | Ed25519 signature (64)
//     trusted comment: <text>
//     base64 of the Ed25519 signature (64) over the signature above followed by <text>
//
// The algorithm is "ED" (the signature covers the file's BLAKE2b-512 digest, minisign's
// default) or "Ed" (it covers the file itself, the older form).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/SysUtils.h"

namespace tarpelo::sign {

using TKeyId = std::array<uint8_t, 8>;
using TEd25519Key = std::array<uint8_t, 32>;
using TEd25519Signature = std::array<uint8_t, 64>;

struct TPublicKey {
    TKeyId KeyId{};
    TEd25519Key Key{};
};

enum class TSignatureAlgorithm {
    Prehashed,  // "ED": over the BLAKE2b-512 digest of the file
    Legacy,     // "Ed": over the file's bytes
};

struct TSignatureFile {
    TSignatureAlgorithm Algorithm = TSignatureAlgorithm::Prehashed;
    TKeyId KeyId{};
    TEd25519Signature Signature{};
    std::string TrustedComment;  // the bytes after "trusted comment: ", as signed
    TEd25519Signature GlobalSignature{};
};

// What checking a file against its signature concludes.
enum class TSignatureStatus {
    Valid,
    Missing,   // no signature file beside the archive
    Invalid,   // damaged, or it does not match the file or its trusted comment
    OtherKey,  // well formed, but made with a key other than the one configured
};

// What the end box and the standard output say: "assinatura ausente", "assinatura inválida",
// "assinada por outra chave" ("assinatura válida" for a good one).
const wchar_t* SignatureStatusText(TSignatureStatus status);

// The longest signature file read: minisign caps a trusted comment line at 8 KiB.
constexpr size_t kMaxSignatureFileSize = 16 * 1024;

// Parses a public key line (spaces around it are ignored). On failure, reason says what is
// wrong with it, in Portuguese, for a message that names the setting.
bool ParsePublicKey(std::string_view line, TPublicKey& key, String& reason);

// Parses the text of a signature file. Lines may end in "\r\n" (a file copied through
// Windows); the last one may lack its line end. On failure, reason says what is damaged.
bool ParseSignatureFile(std::string_view text, TSignatureFile& signature, String& reason);

// A key id as minisign prints it: the eight bytes read as a little-endian number, in
// upper-case hexadecimal ("5E8BF23FEC9FCD11").
String KeyIdText(const TKeyId& id);

}  // namespace tarpelo::sign
