// Standard base64 (RFC 4648, "+/" and "=" padding), decoded strictly: a key or a signature
// has exactly one spelling, so anything else in the text is damage, not a variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarpelo::sign {

// The decoded bytes, or nothing when text is not canonical base64 (a character outside the
// alphabet, a length that is not a multiple of four, padding before the end, or padding bits
// that are not zero).
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace tarpelo::sign
