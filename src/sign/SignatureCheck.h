// Checks a file against its minisign signature and the publisher's key. The file is fed in
// pieces: under the default algorithm only its BLAKE2b-512 digest is kept, so an archive of
// hundreds of megabytes is never held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sign/Crypto.h"
#include "sign/Minisign.h"

namespace tarpelo::sign {

struct TSignatureVerdict {
    TSignatureStatus Status = TSignatureStatus::Invalid;
    String Reason;               // for the log: what is damaged, which key signed
    std::string TrustedComment;  // the publisher's signed comment, only when Valid
};

// The legacy algorithm signs the whole file, so it is held in memory; past this size the
// publisher is told to sign with the default algorithm.
constexpr uint64_t kMaxLegacySignedSize = 256ull * 1024 * 1024;

class TSignatureCheck {
public:
    TSignatureCheck(const TPublicKey& key, std::string_view signatureText);

    // False when the verdict is already known (damaged file, another key): the file need not be read.
    bool NeedsFile() const { return !decided_; }
    void Update(const void* data, size_t size);
    TSignatureVerdict Finish();

private:
    void Decide(TSignatureStatus status, String reason);

    TPublicKey key_;
    TSignatureFile signature_;
    bool decided_ = false;
    TSignatureVerdict verdict_;
    TBlake2b512 digest_;
    std::vector<uint8_t> whole_;  // the file itself, under the legacy algorithm only
    uint64_t size_ = 0;
};

}  // namespace tarpelo::sign
