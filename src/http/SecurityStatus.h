// Names for the status codes of SSPI (SECURITY_STATUS) and of the certificate checks
// (CERT_E_*, TRUST_E_*), for the cause a failed secure connection keeps. Pure: the codes
// are plain numbers here.
#pragma once

#include <cstdint>

#include "core/SysUtils.h"

namespace tarpelo::http {

// The code's name ("SEC_E_UNTRUSTED_ROOT"), or empty for a code not in the list.
String SecurityStatusName(uint32_t status);

// "0x" and eight hexadecimal digits.
String HexCode(uint32_t value);

// "<call> falhou (<name>, 0x<code>)", or without the name when it is not known.
String DescribeSecurityStatus(const wchar_t* call, uint32_t status);

}  // namespace tarpelo::http
