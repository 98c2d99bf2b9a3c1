// A log's text read back as its events, for tests of what the real program logged.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "log/LogLine.h"

namespace tarpelo::testing {

// The events of a log's text, in order (a line that does not read back is kept as "?").
inline std::vector<log::TParsedEvent> Events(const std::string& text) {
    std::vector<log::TParsedEvent> events;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto parsed = log::ParseLogLine(line);
        const auto event = parsed ? log::ParseLogEvent(parsed->Event) : std::nullopt;
        events.push_back(event ? *event : log::TParsedEvent{"?", {}});
    }
    return events;
}

// The nth event of that name, or none.
inline const log::TParsedEvent* Find(const std::vector<log::TParsedEvent>& events, const std::string& name,
                                     size_t nth = 0) {
    for (const auto& e : events)
        if (e.Name == name && nth-- == 0) return &e;
    return nullptr;
}

// A field of an event, or what is missing.
inline std::string Field(const log::TParsedEvent* e, const char* key) {
    return e ? std::string(e->Field(key).value_or("<none>")) : "<no event>";
}

}  // namespace tarpelo::testing
