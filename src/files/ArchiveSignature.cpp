/*
 * Checks an archive's detached signature against an optional public key, and turns a refused check
 * into the text the user sees. Any Exception thrown by verification becomes an Invalid status with
 * its innermost message, so callers always get a TSignatureRun back.
 */
#include "files/ArchiveSignature.h"

#include "sign/FileSignature.h"

namespace tarpelo {

TSignatureRun CheckArchiveSignature(const String& archive, const String& signatureFile,
                                    const std::optional<sign::TPublicKey>& key) {
    TSignatureRun run;
    run.Reached = true;
    // Without a key, Reached is true but Checked stays false, and Status keeps its default.
    if (!key) return run;
    run.Checked = true;
    try {
        const sign::TSignatureVerdict verdict = sign::VerifyFileSignature(archive, signatureFile, *key);
        run.Status = verdict.Status;
        run.Reason = verdict.Reason;
        run.TrustedComment = Utf8ToUtf16(verdict.TrustedComment);
    } catch (const Exception& e) {
        run.Status = sign::TSignatureStatus::Invalid;
        run.Reason = InnermostMessage(e);
    }
    return run;
}

String SignatureRefusalText(const String& archiveName, const TSignatureRun& signature) {
    String text = L"O arquivo " + archiveName + L" foi recusado: " + sign::SignatureStatusText(signature.Status);
    if (!signature.Reason.empty()) text += L" (" + signature.Reason + L")";
    return text + L". Nada foi descompactado.";
}

}  // namespace tarpelo
