// Test helper: hands a byte string over in the pieces given cut offsets make, the way a
// streaming reader meets a file whose reads end at arbitrary places. Header-only; pure.
#pragma once

#include <string>
#include <vector>

namespace tarpelo::testing {

// feed(data, size) for each piece; cuts are ascending offsets into bytes.
template <typename Feed>
void InPieces(const std::string& bytes, const std::vector<size_t>& cuts, Feed feed) {
    size_t from = 0;
    for (size_t cut : cuts) {
        feed(bytes.data() + from, cut - from);
        from = cut;
    }
    feed(bytes.data() + from, bytes.size() - from);
}

}  // namespace tarpelo::testing
