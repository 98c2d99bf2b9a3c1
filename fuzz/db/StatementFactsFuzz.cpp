// Any bytes, any statement: the scan ends, reads nothing outside the text, and a DROP that
// names several objects is a DROP.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/StatementFacts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tarpelo::db::TStatementFacts facts = tarpelo::db::FactsOf(std::string_view(reinterpret_cast<const char*>(data), size));
    if (facts.DropsSeveral && !facts.Drop) std::abort();
    return 0;
}
