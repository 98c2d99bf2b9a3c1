// Where a reply body goes. Pure: the parser feeds it natively in tests, a file on Windows.
#pragma once

#include <cstddef>

namespace tarpelo::http {

class TBodySink {
public:
    virtual ~TBodySink() = default;
    // Takes the next piece of the body; raises when it cannot keep it.
    virtual void Write(const char* data, size_t size) = 0;
};

}  // namespace tarpelo::http
