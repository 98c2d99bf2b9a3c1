// The publisher's signature of an archive (SQL.zip, Bravelo.zip), required when the settings
// name the publisher's key and checked before anything in the archive is unpacked.
#pragma once

#include <optional>

#include "runlog/RunRecord.h"
#include "core/SysUtils.h"
#include "sign/Minisign.h"

namespace tarpelo {

// Checks archive against signatureFile with key; without a key, records that nothing was
// checked. Never raises: an archive or signature that cannot be read is refused.
TSignatureRun CheckArchiveSignature(const String& archive, const String& signatureFile,
                                    const std::optional<sign::TPublicKey>& key);

// What the end box and the standard output say about a refused signature, naming the fault
// ("assinatura ausente", "assinatura inválida", "assinada por outra chave") and its reason.
String SignatureRefusalText(const String& archiveName, const TSignatureRun& signature);

}  // namespace tarpelo
