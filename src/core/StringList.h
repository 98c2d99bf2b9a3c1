// The list of texts the program passes around (names of scripts, for instance).
#pragma once

#include <vector>

#include "core/SysUtils.h"

namespace tarpelo {

// Insertion-ordered list of texts; Sort() orders it ascending without regard to case.
class TStringList {
public:
    void Add(const String& s) { items_.push_back(s); }
    int Count() const { return static_cast<int>(items_.size()); }
    const String& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
    void Sort();
    const std::vector<String>& Items() const { return items_; }

private:
    std::vector<String> items_;
};

}  // namespace tarpelo
