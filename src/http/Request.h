// The bytes of the GET request. Pure.
#pragma once

#include <string>

#include "core/SysUtils.h"
#include "http/Url.h"

namespace tarpelo::http {

// "GET <path> HTTP/1.1", then Host, Accept and User-Agent in that order, then the empty
// line: nothing else. Raises EIdException when a header value holds a character a header
// cannot carry (a line break would start a header of its own).
std::string BuildGetRequest(const TUri& uri, const String& accept, const String& userAgent);

}  // namespace tarpelo::http
