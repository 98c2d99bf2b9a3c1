// The run's log follower: a script with more failures or notices than the log keeps one by
// one writes the first ones whole and counts the rest, script by script.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/LogLine.h"
#include "sqlrun/SqlRunLog.h"

namespace tarpelo {
namespace {

// Keeps every line the run log writes as a parsed event. A line that does not parse is kept under
// the name "?" with no fields, so it never matches a name the test asks for.
class EventList : public log::ILogSink {
public:
    void Write(std::string_view event) noexcept override {
        const auto parsed = log::ParseLogEvent(event);
        events.push_back(parsed ? *parsed : log::TParsedEvent{"?", {}});
    }
    // An empty script counts matching events from any script. Otherwise the event's "script" field
    // must equal it, and an event without that field compares as "".
    size_t Count(const std::string& name, const std::string& script = "") const {
        size_t n = 0;
        for (const auto& e : events)
            if (e.Name == name && (script.empty() || e.Field("script").value_or("") == script)) ++n;
        return n;
    }
    // Returns the first match, or null. The pointer points into events, so it stays valid only
    // while nothing more is pushed.
    const log::TParsedEvent* Find(const std::string& name, const std::string& script) const {
        for (const auto& e : events)
            if (e.Name == name && e.Field("script").value_or("") == script) return &e;
        return nullptr;
    }
    std::vector<log::TParsedEvent> events;
};

std::string Field(const log::TParsedEvent* e, const char* key) {
    return e ? std::string(e->Field(key).value_or("<none>")) : "<no event>";
}

TEST(SqlRunLogger, FailuresAndNoticesBeyondTheLimitAreCountedPerScript) {
    struct Row {
        const char* script;
        long long failures, notices;
        long long loggedFailures, loggedNotices;
        const char* summary;  // failures logged, failures left out, notices left out; "" when none
    };
    // The rows are built from the per-script limits, so they follow any change to them. Only the
    // summary strings need the literal 100 checked below.
    const long long n = kLoggedFailuresPerScript, m = kLoggedNoticesPerScript;
    // Worked rows: 003.sql has 101 failures, so 100 are written and 1 is left out, giving "100 1
    // 0". 004.sql has 5 failures and m+7 notices, giving "5 0 7". 002.sql sits exactly at both
    // limits and gets no summary.
    const Row rows[] = {
        {"001.sql", 0, 0, 0, 0, ""},
        {"002.sql", n, m, n, m, ""},
        {"003.sql", n + 1, 0, n, 0, "100 1 0"},
        {"004.sql", 5, m + 7, 5, m, "5 0 7"},
        // The count starts afresh for each script: the one before took all of its share.
        {"005.sql", 3 * n, 2, n, 2, "100 200 0"},
    };
    static_assert(kLoggedFailuresPerScript == 100, "the rows' summaries count 100 failures");
    EventList sink;
    TRunLog log(sink);
    TSqlRunLogger logger(log, TRunStart{});
    for (const Row& r : rows) {
        logger.ScriptStarted(Utf8ToUtf16(r.script), 1, 1);
        // Failures and notices are interleaved in one loop of max(failures, notices) steps. For
        // 005.sql that is 300 steps, with a notice only in the first 2.
        for (long long i = 0; i < std::max(r.failures, r.notices); ++i) {
            if (i < r.failures) logger.StatementFailed(db::TFDScriptError{});
            if (i < r.notices) logger.Notice(db::TFDScriptNotice{});
        }
        TScriptRun script;
        script.Name = Utf8ToUtf16(r.script);
        // The script's own failure count comes from the row, not from the number of
        // StatementFailed calls. It is what the script line's "falhas" field is checked against.
        script.Failures = static_cast<int>(r.failures);
        logger.ScriptEnded(script);
    }
    // Across all five scripts, exactly one start event is expected for the run.
    EXPECT_EQ(sink.Count("execucao.inicio"), 1u);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(sink.Count("execucao.falha", r.script), static_cast<size_t>(r.loggedFailures)) << "row " << i;
        EXPECT_EQ(sink.Count("execucao.aviso", r.script), static_cast<size_t>(r.loggedNotices)) << "row " << i;
        const auto* summary = sink.Find("execucao.resumo", r.script);
        // A script without a summary event yields "", which is what rows within both limits
        // expect.
        const std::string got = summary ? Field(summary, "falhas_registradas") + " " + Field(summary, "falhas_omitidas") +
                                              " " + Field(summary, "avisos_omitidos")
                                        : "";
        EXPECT_EQ(got, r.summary) << "row " << i;
        // The script's own line still counts every failure.
        const log::TParsedEvent* line = nullptr;
        // If a script had more than one "execucao.script" line, the last one found is the one
        // checked.
        for (const auto& e : sink.events)
            if (e.Name == "execucao.script" && e.Field("nome").value_or("") == r.script) line = &e;
        EXPECT_EQ(Field(line, "falhas"), std::to_string(r.failures)) << "row " << i;
    }
}

}  // namespace
}  // namespace tarpelo
