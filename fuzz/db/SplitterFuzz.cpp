// The splitter must tell the same story (statements, meta-commands, COPY data and ends)
// however the input is cut into pieces, keep the order of its events, and hand over only
// bytes of the input. The first byte picks the piece size and whether '...' strings start
// with backslash escapes; a SET statement flips that from inside the callback, as the
// runner does after the server's reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/ScriptSplitter.h"

using namespace tarpelo::db;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Collect : IStatementSink {
    TStatementSplitter* splitter = nullptr;
    bool standardStrings = true;
    std::vector<std::string> events;
    std::vector<std::string> plainStatements;  // those before any COPY data: pieces of the input
    std::vector<std::string> metaTexts;
    std::vector<std::string> copyData;  // one per COPY
    bool inCopy = false;
    bool sawCopy = false;
    int lastLine = 1;

    void NoteLine(int line) {
        Check(line >= lastLine);
        lastLine = line;
    }
    void OnStatement(const TSqlStatement& s) override {
        Check(!inCopy && !s.Text.empty());
        NoteLine(s.Line);
        events.push_back("S" + std::to_string(s.Line) + (s.CopyFromStdin ? "c " : " ") + std::string(s.Text));
        if (!sawCopy) plainStatements.emplace_back(s.Text);
        if (s.CopyFromStdin) {
            inCopy = sawCopy = true;
            copyData.emplace_back();
        }
        if (s.Keyword == "set") {
            standardStrings = !standardStrings;
            splitter->SetStandardConformingStrings(standardStrings);
        }
    }
    void OnMetaCommand(const TSqlMetaCommand& m) override {
        Check(!inCopy && !m.Text.empty() && m.Text[0] == '\\');
        Check(m.Text.find_first_of("\r\n") == std::string_view::npos);
        Check(m.Name.data() == m.Text.data() + 1 && m.Name.size() < m.Text.size());
        NoteLine(m.Line);
        events.push_back("M" + std::to_string(m.Line) + " " + std::string(m.Text));
        metaTexts.emplace_back(m.Text);
    }
    void OnCopyData(std::string_view data) override {
        Check(inCopy && !data.empty());
        copyData.back() += data;
    }
    void OnCopyEnd(bool terminated) override {
        Check(inCopy);
        inCopy = false;
        events.push_back("D" + copyData.back() + (terminated ? "E1" : "E0"));
    }
};

Collect Split(const uint8_t* data, size_t size, size_t step, bool standardStrings) {
    TStatementSplitter splitter;
    splitter.SetStandardConformingStrings(standardStrings);
    Collect sink;
    sink.splitter = &splitter;
    sink.standardStrings = standardStrings;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        splitter.Feed(reinterpret_cast<const char*>(data) + at, n, sink);
    }
    splitter.Finish(sink);
    Check(!sink.inCopy);  // every COPY's data was ended
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 7;
    const bool standardStrings = (data[0] & 0x80) == 0;
    const auto whole = Split(data + 1, size - 1, size, standardStrings);
    const auto pieces = Split(data + 1, size - 1, step, standardStrings);
    Check(whole.events == pieces.events);
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (const auto& s : whole.plainStatements) Check(input.find(s) != std::string::npos || s == "-" || s == "/");
    for (const auto& m : whole.metaTexts) Check(input.find(m) != std::string::npos);
    for (const auto& d : whole.copyData) Check(input.find(d) != std::string::npos);
    return 0;
}
