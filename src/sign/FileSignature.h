// A file checked against the minisign signature beside it, read from disk.
#pragma once

#include "core/SysUtils.h"
#include "sign/SignatureCheck.h"

namespace tarpelo::sign {

// The signature file minisign writes for path: path followed by ".minisig".
String SignatureFileOf(const String& path);

// Checks path against signatureFile with key, reading the file through a buffer. A signature
// file that does not exist is Missing; a file that cannot be read raises EFOpenError or
// EInOutError.
TSignatureVerdict VerifyFileSignature(const String& path, const String& signatureFile, const TPublicKey& key);

}  // namespace tarpelo::sign
