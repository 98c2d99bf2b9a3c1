// What our own certificate rules (CertificateRules.h) look at, read out of a chain that
// crypt32 built: each certificate's signature and key algorithms, key length, extended key
// usages and subject alternative names.
#pragma once

#include <vector>

#include "http/CertificateRules.h"
#include "http/NetHandles.h"

namespace tarpelo::http {

// From the server's certificate to the trust anchor, along the chain's first simple chain.
std::vector<TCertificateFacts> FactsOfChain(PCCERT_CHAIN_CONTEXT chain);

}  // namespace tarpelo::http
