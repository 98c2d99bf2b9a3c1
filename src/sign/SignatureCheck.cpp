/*
 * Reaches a file's signature verdict in three steps. The constructor parses the signature text and
 * rules out damage or a foreign key. Update then takes the file in pieces, and Finish checks both
 * Ed25519 signatures. Decide stores the verdict as soon as it is known; after that, Update ignores
 * data and Finish returns the stored verdict.
 */
#include "sign/SignatureCheck.h"

namespace tarpelo::sign {

TSignatureCheck::TSignatureCheck(const TPublicKey& key, std::string_view signatureText) : key_(key) {
    String reason;
    // A parse failure's reason becomes the Invalid verdict. Key ids are compared only once the
    // file has parsed.
    if (!ParseSignatureFile(signatureText, signature_, reason))
        Decide(TSignatureStatus::Invalid, std::move(reason));
    else if (signature_.KeyId != key_.KeyId)
        Decide(TSignatureStatus::OtherKey, L"assinada com a chave " + KeyIdText(signature_.KeyId) +
                                               L"; a chave configurada é " + KeyIdText(key_.KeyId));
}

void TSignatureCheck::Decide(TSignatureStatus status, String reason) {
    decided_ = true;
    verdict_.Status = status;
    verdict_.Reason = std::move(reason);
}

void TSignatureCheck::Update(const void* data, size_t size) {
    if (decided_) return;
    // size_ counts every byte fed under either algorithm, but it is compared with the limit only
    // for the legacy one.
    size_ += size;
    if (signature_.Algorithm == TSignatureAlgorithm::Prehashed) {
        digest_.Update(data, size);
    } else if (size_ > kMaxLegacySignedSize) {
        whole_ = {};
        Decide(TSignatureStatus::Invalid, L"a assinatura no formato antigo (minisign -l) só é aceita para arquivos "
                                          L"de até 256 MiB; assine no formato padrão");
    } else {
        const auto* bytes = static_cast<const uint8_t*>(data);
        whole_.insert(whole_.end(), bytes, bytes + size);
    }
}

TSignatureVerdict TSignatureCheck::Finish() {
    // Every path below ends in Decide, so a second call returns the stored verdict and the digest
    // is finalized at most once.
    if (decided_) return verdict_;
    bool fileMatches = false;
    if (signature_.Algorithm == TSignatureAlgorithm::Prehashed) {
        const TBlake2b512::Digest digest = digest_.Final();
        fileMatches = VerifyEd25519(key_.Key, digest.data(), digest.size(), signature_.Signature);
    } else {
        fileMatches = VerifyEd25519(key_.Key, whole_.data(), whole_.size(), signature_.Signature);
        whole_ = {};
    }
    if (!fileMatches) {
        Decide(TSignatureStatus::Invalid, L"a assinatura não confere com o arquivo (alterado depois de assinado?)");
        return verdict_;
    }
    // The trusted comment is signed together with the file's signature, so neither can be
    // swapped for another's.
    std::vector<uint8_t> global(signature_.Signature.begin(), signature_.Signature.end());
    // The bytes checked are the 64-byte file signature followed by the comment bytes exactly as
    // parsed.
    global.insert(global.end(), signature_.TrustedComment.begin(), signature_.TrustedComment.end());
    if (!VerifyEd25519(key_.Key, global.data(), global.size(), signature_.GlobalSignature)) {
        Decide(TSignatureStatus::Invalid, L"o comentário assinado (\"trusted comment\") não confere com a assinatura");
        return verdict_;
    }
    Decide(TSignatureStatus::Valid, L"");
    // The trusted comment is copied out only for a Valid verdict.
    verdict_.TrustedComment = signature_.TrustedComment;
    return verdict_;
}

}  // namespace tarpelo::sign
