// A body sink that keeps what the client wrote, for the HTTP client's tests.
#pragma once

#include <string>

#include "http/BodySink.h"

namespace tarpelo::testing {

class StringSink : public http::TBodySink {
public:
    void Write(const char* data, size_t size) override {
        body.append(data, size);
        ++writes;
    }
    std::string body;
    int writes = 0;
};

}  // namespace tarpelo::testing
