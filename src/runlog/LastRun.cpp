/*
 * Finds the newest run summary in log text and turns it into a status line. FindLastRun walks the
 * lines from the end, and ReadSummary keeps the first run-end event whose outcome is known and
 * whose three counts are all valid. Given several texts, the overload picks the summary with the
 * latest UTC time. StatusLine writes a summary, or its absence, as Portuguese text. SummaryOf
 * builds the same TLastRun from an in-memory record.
 */
#include "runlog/LastRun.h"

#include <cstdio>

#include "runlog/RunLog.h"
#include "core/Ascii.h"

namespace tarpelo {

namespace {

std::optional<TRunOutcome> OutcomeFromName(std::string_view name) {
    for (TRunOutcome o : {TRunOutcome::Succeeded, TRunOutcome::Failed, TRunOutcome::NotStarted,
                          TRunOutcome::ArchiveFailed, TRunOutcome::BackupFailed, TRunOutcome::Cancelled,
                          TRunOutcome::Interrupted})
        if (name == OutcomeName(o)) return o;
    return std::nullopt;
}

// A count as the log writes it: decimal digits, no sign, small enough to add up.
std::optional<long long> Count(const log::TParsedEvent& event, std::string_view key) {
    const std::optional<std::string_view> text = event.Field(key);
    // At most fifteen digits keeps each value below 10^15, so sums of counts stay well inside long
    // long. An empty value, a sign or any non-digit is refused.
    if (!text || text->empty() || text->size() > 15) return std::nullopt;
    long long value = 0;
    for (char c : *text) {
        if (!IsAsciiDigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<TLastRun> ReadSummary(std::string_view line) {
    const std::optional<log::TParsedLine> parsed = log::ParseLogLine(line);
    // Cheap test first: most lines are other events.
    if (!parsed || parsed->Event.substr(0, sizeof kRunEndEvent) != std::string(kRunEndEvent) + " ") return std::nullopt;
    const std::optional<log::TParsedEvent> event = log::ParseLogEvent(parsed->Event);
    if (!event || event->Name != kRunEndEvent) return std::nullopt;
    const std::optional<std::string_view> outcome = event->Field("resultado");
    const std::optional<TRunOutcome> known = outcome ? OutcomeFromName(*outcome) : std::nullopt;
    const std::optional<long long> scripts = Count(*event, "scripts");
    const std::optional<long long> statements = Count(*event, "comandos");
    const std::optional<long long> failures = Count(*event, "falhas");
    // A summary with an unknown outcome or any bad count counts as no summary, and the search goes
    // on to earlier lines.
    if (!known || !scripts || !statements || !failures) return std::nullopt;
    return TLastRun{parsed->Time, *known, *scripts, *statements, *failures};
}

// Only exactly 1 takes the singular, so 0 reads "0 scripts".
String Counted(long long n, const wchar_t* one, const wchar_t* many) {
    return GroupThousands(n) + L" " + (n == 1 ? one : many);
}

// 7 gives "07"; values of 10 and up are written as they are.
String TwoDigits(int n) { return (n < 10 ? L"0" : L"") + IntToStr(n); }

}  // namespace

std::optional<TLastRun> FindLastRun(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        // For text ending in "\r\n", the first pass finds the final newline and reads an empty
        // line. The next pass reads the real last line with its "\r", which ParseLogLine strips.
        const size_t newline = text.rfind('\n', end - 1);
        const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        if (std::optional<TLastRun> run = ReadSummary(text.substr(start, end - start))) return run;
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    return std::nullopt;
}

std::optional<TLastRun> FindLastRun(const std::vector<std::string_view>& texts) {
    std::optional<TLastRun> newest;
    for (std::string_view text : texts) {
        const std::optional<TLastRun> run = FindLastRun(text);
        // Comparing in UTC milliseconds orders files written under different offsets correctly; on
        // a tie, the earlier text in the list wins.
        if (run && (!newest || run->Time.UtcMilliseconds() > newest->Time.UtcMilliseconds())) newest = run;
    }
    return newest;
}

String StatusLine(const std::optional<TLastRun>& run) {
    if (!run) return L"Nenhuma execução registrada";
    const log::TLogTime& t = run->Time;
    // The date and time are shown as logged, in that run's local time, without conversion.
    String line = L"Última execução: " + TwoDigits(t.Day) + L"/" + TwoDigits(t.Month) + L"/" + IntToStr(t.Year) + L" " +
                  TwoDigits(t.Hour) + L":" + TwoDigits(t.Minute) + L" — ";
    switch (run->Outcome) {
        case TRunOutcome::ArchiveFailed: return line + L"o arquivo SQL.zip não pôde ser usado";
        case TRunOutcome::NotStarted: return line + L"não foi possível iniciar";
        case TRunOutcome::BackupFailed: return line + L"não foi possível salvar a cópia do banco";
        default: break;
    }
    line += Counted(run->Scripts, L"script", L"scripts") + L", " + Counted(run->Statements, L"comando", L"comandos") + L", ";
    // Cancelled and interrupted runs show their counts but no failure count.
    if (run->Outcome == TRunOutcome::Cancelled) return line + L"cancelada";
    if (run->Outcome == TRunOutcome::Interrupted) return line + L"interrompida";
    return line + (run->Failures == 0 ? String(L"sem falhas") : Counted(run->Failures, L"falha", L"falhas"));
}

TLastRun SummaryOf(const TRunRecord& run) {
    return TLastRun{run.Finished, run.Outcome(), static_cast<long long>(run.Scripts.size()), run.Statements(),
                    run.Failures()};
}

}  // namespace tarpelo
