// The size and SHA-256 of a file, read through a buffer: the log names archives, scripts and
// staged programs by their digest.
#pragma once

#include <cstdint>
#include <string>

#include "core/SysUtils.h"

namespace tarpelo::win {

struct TFileDigest {
    uint64_t Size = 0;
    std::string Sha256;  // lower-case hexadecimal
};

// Raises EFOpenError when the file cannot be opened and EInOutError when reading fails.
TFileDigest HashFile(const String& path);

}  // namespace tarpelo::win
