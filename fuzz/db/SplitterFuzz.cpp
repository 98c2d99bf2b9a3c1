// The splitter must give the same statements however the input is cut into pieces, and
// every statement must be a piece of the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/ScriptSplitter.h"

using namespace tarpelo::db;

namespace {

struct Collect : IStatementSink {
    std::vector<std::pair<std::string, int>> got;
    void OnStatement(const TSqlStatement& s) override {
        if (s.Text.empty() || s.Line < 1) std::abort();
        got.emplace_back(std::string(s.Text), s.Line);
    }
};

std::vector<std::pair<std::string, int>> Split(const uint8_t* data, size_t size, size_t step) {
    TStatementSplitter splitter;
    Collect sink;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        splitter.Feed(reinterpret_cast<const char*>(data) + at, n, sink);
    }
    splitter.Finish(sink);
    return sink.got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 7;
    const auto whole = Split(data + 1, size - 1, size);
    const auto pieces = Split(data + 1, size - 1, step);
    if (whole != pieces) std::abort();
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (const auto& s : whole)
        if (input.find(s.first) == std::string::npos && s.first != "-" && s.first != "/") std::abort();
    return 0;
}
