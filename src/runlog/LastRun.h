// The status line under the button: the last run's summary, read back from the log's text.
// Pure; the log is outside text (an editor, a disk, another version may have touched it), so
// a line that does not read as a summary is passed over.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "runlog/RunRecord.h"
#include "log/LogLine.h"

namespace tarpelo {

struct TLastRun {
    log::TLogTime Time;  // when the summary was written
    TRunOutcome Outcome = TRunOutcome::Succeeded;
    long long Scripts = 0;
    long long Statements = 0;
    long long Failures = 0;
};

// The last summary in one log's text.
std::optional<TLastRun> FindLastRun(std::string_view logText);
// The newest summary among several logs' texts (the current file, the old one, the fallback
// folder's): the first text that has one is not necessarily the newest.
std::optional<TLastRun> FindLastRun(const std::vector<std::string_view>& logTexts);

// "Última execução: 14/12/2026 07:31 — 3 scripts, 1.234 comandos, sem falhas", or
// "Nenhuma execução registrada".
String StatusLine(const std::optional<TLastRun>& run);
// The summary of a run just ended, in the same words.
TLastRun SummaryOf(const TRunRecord& run);

}  // namespace tarpelo
