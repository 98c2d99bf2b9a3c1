// The log reader on arbitrary text: the log beside the program is outside text (edited,
// truncated, written by another version). Checks that whatever it finds reads back the
// same through the status line's formatting, and that the line format's writer and reader
// agree on any event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runlog/LastRun.h"
#include "log/LogLine.h"

using namespace tarpelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<TLastRun> last = FindLastRun(text);
    const String line = StatusLine(last);
    if (last && (last->Scripts < 0 || last->Statements < 0 || last->Failures < 0)) std::abort();
    if (line.empty()) std::abort();

    // Any bytes as a field's value: written on one line, read back unchanged.
    log::TLogEvent event("fuzz.evento");
    event.Add("v", text.substr(0, 2000));
    const std::string written = log::FormatLogLine(log::TLogTime{}, 1, event.Text());
    if (written.find('\n') != written.size() - 1) std::abort();
    const std::optional<log::TParsedLine> parsed = log::ParseLogLine(written);
    if (!parsed) std::abort();
    const std::optional<log::TParsedEvent> back = log::ParseLogEvent(parsed->Event);
    if (!back || back->Field("v") != text.substr(0, 2000)) std::abort();
    return 0;
}
