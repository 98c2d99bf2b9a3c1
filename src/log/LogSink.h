// Where log events go: the file, or a list in a test.
#pragma once

#include <string_view>

namespace tarpelo::log {

class ILogSink {
public:
    virtual ~ILogSink() = default;
    // One event (see LogLine.h); the sink stamps it with the time. Never throws.
    virtual void Write(std::string_view event) noexcept = 0;
};

}  // namespace tarpelo::log
