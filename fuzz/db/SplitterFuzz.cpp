// The splitter must tell the same story (statements, meta-commands, COPY data and ends)
// however the input is cut into pieces, keep the order of its events, and hand over only
// bytes of the input. The first byte picks the piece size and whether '...' strings start
// with backslash escapes; a SET statement flips that from inside the callback, as the
// runner does after the server's reply, and some COPY statements have their data declined,
// as the runner does for a refused COPY. The lines that end COPY data (TCopyEndLines) must
// not depend on the pieces either, and must agree with the splitter: a COPY's data ends at
// a "\." line exactly when there is one from its data line on (which a refused COPY's
// look-ahead takes, or stops short of). "\;" and "\:" leave their backslash out of the
// statement, so a statement holding them is made of pieces of the input between them.
#include <algorithm>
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
    std::vector<bool> interrupted;             // idem: a meta-command cut it, so only its lines are
    bool metaInStatement = false;
    std::vector<std::string> metaTexts;
    std::vector<std::string> copyData;  // one per COPY
    std::vector<int> copyDataLines;     // one per COPY whose data was not declined
    std::vector<bool> copyTerminated;   // idem, once its data has ended
    bool inCopy = false;
    bool sawCopy = false;
    // Statements come in the order of their first lines, and commands in the order of theirs,
    // never before the statement handed over last: a statement a command interrupted starts
    // before that command.
    int lastStatementLine = 1;
    int lastMetaLine = 1;
    void OnStatement(const TSqlStatement& s) override {
        Check(!inCopy && !s.Text.empty());
        Check(s.Line >= lastStatementLine);
        // The COPY a "\copy" line stands for is made, not read from the input, and a
        // statement it interrupted goes on after it.
        const bool madeCopy = s.CopyFromStdin && s.Text.substr(0, 5) == "COPY ";
        if (!madeCopy) lastStatementLine = s.Line;
        events.push_back("S" + std::to_string(s.Line) + (s.CopyFromStdin ? "c " : " ") + std::string(s.Text));
        if (!sawCopy && !madeCopy) {
            plainStatements.emplace_back(s.Text);
            interrupted.push_back(metaInStatement);
        }
        metaInStatement = false;
        if (s.CopyFromStdin) {
            Check(s.DataLine > s.Line);
            sawCopy = true;
            if (s.Text.size() % 3 == 0) {
                splitter->NoCopyDataFollows();
                events.push_back("declined");
            } else {
                inCopy = true;
                copyData.emplace_back();
                copyDataLines.push_back(s.DataLine);
            }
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
        Check(m.Line >= lastMetaLine && m.Line >= lastStatementLine);
        lastMetaLine = m.Line;
        events.push_back("M" + std::to_string(m.Line) + " " + std::string(m.Text));
        metaTexts.emplace_back(m.Text);
        metaInStatement = metaInStatement || m.InStatement;
    }
    void OnCopyData(std::string_view data) override {
        Check(inCopy && !data.empty());
        copyData.back() += data;
    }
    void OnCopyEnd(bool terminated) override {
        Check(inCopy);
        inCopy = false;
        events.push_back("D" + copyData.back() + (terminated ? "E1" : "E0"));
        copyTerminated.push_back(terminated);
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
    for (size_t i = 0; i < whole.plainStatements.size(); ++i) {
        const std::string& s = whole.plainStatements[i];
        if (!whole.interrupted[i] && input.find(s) != std::string::npos) continue;
        if (s == "-" || s == "/") continue;
        // The text before a command, the lines after it, and the text between a "\;" or "\:"
        // and the next are each pieces of the input.
        const char* cuts = whole.interrupted[i] ? "\r\n;:" : ";:";
        for (size_t at = 0; at <= s.size();) {
            const size_t stop = std::min(s.find_first_of(cuts, at), s.size());
            Check(input.find(s.substr(at, stop - at)) != std::string::npos);
            at = stop + 1;
        }
    }
    for (const auto& m : whole.metaTexts) Check(input.find(m) != std::string::npos);
    for (const auto& d : whole.copyData) Check(input.find(d) != std::string::npos);

    TCopyEndLines endsWhole, endsInPieces;
    endsWhole.Feed(input.data(), input.size());
    endsWhole.Finish();
    for (size_t at = 0; at < input.size(); at += step) endsInPieces.Feed(input.data() + at, std::min(step, input.size() - at));
    endsInPieces.Finish();
    Check(endsWhole.Lines() == endsInPieces.Lines());
    Check(endsWhole.StatementStarts() == endsInPieces.StatementStarts());
    Check(whole.copyTerminated.size() == whole.copyDataLines.size());
    const std::vector<int>& ends = endsWhole.Lines();
    for (size_t i = 0; i < whole.copyDataLines.size(); ++i) {
        const auto end = std::lower_bound(ends.begin(), ends.end(), whole.copyDataLines[i]);
        Check(whole.copyTerminated[i] == (end != ends.end()));
        // Passed over only up to that very line, and only when no statement plainly begins first.
        const int first = endsWhole.FirstFrom(whole.copyDataLines[i]);
        Check(first == 0 || (end != ends.end() && first == *end));
    }
    return 0;
}
