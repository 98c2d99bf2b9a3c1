// The session's client encoding, as the server last reported it, and the conversions of
// statement text into it and of the server's texts out of it.
//
// Statements are split as UTF-8. What goes out is the file's text exactly: as UTF-8 under
// UTF8; under any other encoding converted by Windows with no best fit, so that a character
// the encoding cannot hold is a failure rather than a "?" or a look-alike. Text read from a
// file in the ANSI code page goes back to the bytes it was read from, since those are what
// the script declared (as psql sends them). Under SQL_ASCII the ANSI code page is used.
#pragma once

#include <string>
#include <string_view>

#include "core/SysUtils.h"

namespace tarpelo::db {

class TClientEncoding {
public:
    // The name the server reported ("UTF8", "LATIN1", "SQL_ASCII", ...).
    void Set(std::string_view name);
    const std::string& Name() const { return name_; }
    bool IsUtf8() const { return codePage_ == 65001; }

    // UTF-8 text in this encoding. False, with the Portuguese reason, when a character
    // cannot be carried; out is then undefined.
    bool FromUtf8(std::string_view utf8, bool fromAnsiFile, std::string& out, String& failure) const;
    // A text the server or the client library sent in this encoding.
    String ToUtf16(std::string_view text) const;

private:
    std::string name_ = "UTF8";
    unsigned codePage_ = 65001;  // 0: none that Windows has
};

}  // namespace tarpelo::db
