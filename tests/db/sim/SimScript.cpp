/*
 * Draws a random script from a seed, writes it out as SQL text, and checks one run of it. DrawRun
 * fills TSimRun.Lines with single statements, BEGIN…COMMIT blocks and COPYs with inline rows, and
 * draws a fault plan after them. ScriptText turns each entry into exactly one text line, so text
 * line n is Lines[n - 1]. CheckRun compares the server's executions and the pass's report against
 * that same line model and returns one sentence per broken rule. A new TLineKind needs a case in
 * ScriptText's switch and a place in CheckRun's kind filters.
 */
#include "db/sim/SimScript.h"

#include <random>
#include <set>

namespace tarpelo::sim {

namespace {

std::string Say(const std::string& what, int a, int b = 0, int c = 0) {
    std::string s = what;
    for (const int n : {a, b, c}) {
        const size_t at = s.find('#');
        if (at == std::string::npos) break;
        s.replace(at, 1, std::to_string(n));
    }
    return s;
}

}  // namespace

TSimRun DrawRun(uint64_t seed) {
    TSimRun run;
    run.Seed = seed;
    // Every draw below comes from this one generator in a fixed order, so a seed always gives the
    // same run. Inserting or moving a pick changes everything drawn after it for that seed.
    std::mt19937_64 r(seed);
    // Returns a value in [0, n); pick(100) < 14 below is a 14% chance.
    auto pick = [&](int n) { return static_cast<int>(r() % static_cast<uint64_t>(n)); };
    // The loop stops once the script has at least 4 to 59 lines. A block or COPY drawn last can
    // run past the target.
    const int target = 4 + pick(56);
    int setLine = 0;
    // Appends a line carrying the current SET line and returns its 1-based number, the numbering
    // every other field uses.
    auto add = [&](TLineKind kind, int blockBegin) {
        run.Lines.push_back({kind, blockBegin, 0, setLine, 0});
        return static_cast<int>(run.Lines.size());
    };
    auto addCopy = [&](int blockBegin) {
        const int copy = add(TLineKind::Copy, blockBegin);
        // Adds zero to three data rows, each pointing back to its COPY line.
        for (int rows = pick(4); rows > 0; --rows) run.Lines[add(TLineKind::CopyRow, blockBegin) - 1].Copy = copy;
        add(TLineKind::CopyEnd, blockBegin);
    };
    while (static_cast<int>(run.Lines.size()) < target) {
        const int roll = pick(100);
        // At top level the odds are 14% a block, 3% SET, 2% Terminate, 5% Fail, 4% Notice, 3% COPY
        // and 69% Insert.
        if (roll < 14) {
            // A BEGIN belongs to its own block, so its BlockBegin is set to itself once its number
            // is known.
            const int begin = add(TLineKind::Begin, 0);
            run.Lines.back().BlockBegin = begin;
            for (int i = 1 + pick(6); i > 0; --i) {
                const int inner = pick(100);
                // Inside a block the odds are 5% a COPY, 10% Fail, 3% Terminate, 5% Notice and the
                // remaining 77% Insert.
                if (inner >= 95) {
                    addCopy(begin);
                    continue;
                }
                add(inner < 10   ? TLineKind::Fail
                    : inner < 13 ? TLineKind::Terminate
                    : inner < 18 ? TLineKind::Notice
                                 : TLineKind::Insert,
                    begin);
            }
            const int end = add(TLineKind::Commit, begin);
            // The COMMIT's number is known only now, so BlockEnd is written back over every line
            // from BEGIN to COMMIT, nested COPY lines included.
            for (int line = begin; line <= end; ++line) run.Lines[line - 1].BlockEnd = end;
        } else if (roll < 17) {
            // The SET line keeps the earlier SET as its own SetBefore, because add reads setLine
            // before it is reassigned; only later lines get this one.
            setLine = add(TLineKind::Set, 0);
        } else if (roll < 19) {
            add(TLineKind::Terminate, 0);
        } else if (roll < 24) {
            add(TLineKind::Fail, 0);
        } else if (roll < 28) {
            add(TLineKind::Notice, 0);
        } else if (roll < 31) {
            addCopy(0);
        } else {
            add(TLineKind::Insert, 0);
        }
    }
    int statements = 0;
    // Counts statements only: COPY data rows and the end-of-data line are not statements.
    for (const TSimLine& l : run.Lines) statements += l.Kind != TLineKind::CopyRow && l.Kind != TLineKind::CopyEnd;
    // Draws no fault with chance 1/8, one with 4/8, two with 2/8 and three with 1/8.
    const int faults = std::vector<int>{0, 1, 1, 1, 1, 2, 2, 3}[pick(8)];
    for (int i = 0; i < faults; ++i) {
        // A fault may land up to three statements past the last one, so some planned faults never
        // fire. Its kind is drawn from 1 up, never 0.
        run.Plan.FaultAt[i] = 1 + pick(statements + 3);
        run.Plan.FaultKind[i] = 1 + pick(kSimFaultKinds - 1);
    }
    run.Plan.LockTakenByOther = pick(4) == 0 ? 500 : 0;
    run.Plan.RefuseConnect = pick(5) == 0 ? 300 : 0;
    // Zero a third of the time; otherwise 0 to 799, which can also be 0.
    run.Plan.PartialRead = pick(3) == 0 ? 0 : pick(800);
    run.Plan.DropUnread = std::vector<int>{0, 500, 1000}[pick(3)];
    run.Plan.ServerLag = pick(800);
    // The plan gets a seed of its own from the next raw draw.
    run.Plan.Seed = r();
    run.Pipelined = pick(5) != 0;
    // One run in eight is cancelled after 1 to statements outcomes. Otherwise CancelAt stays 0.
    if (pick(8) == 0) run.CancelAt = 1 + pick(statements);
    return run;
}

// Writes one text line per entry of run.Lines, each carrying its own number, so a statement the
// server sees can be traced back to Lines[n - 1]. A data row is just its number, and "\." ends a
// COPY's data.
std::string ScriptText(const TSimRun& run) {
    std::string text;
    for (size_t i = 0; i < run.Lines.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        switch (run.Lines[i].Kind) {
        case TLineKind::Insert: text += "insert into t values (" + n + ");\n"; break;
        case TLineKind::Fail: text += "insert into t values (" + n + ", 'falha');\n"; break;
        case TLineKind::Notice: text += "insert into t values (" + n + ", 'aviso');\n"; break;
        case TLineKind::Begin: text += "begin /* " + n + " */;\n"; break;
        case TLineKind::Commit: text += "commit /* " + n + " */;\n"; break;
        case TLineKind::Set: text += "set search_path = s /* " + n + " */;\n"; break;
        case TLineKind::Terminate: text += "select pg_terminate_backend(pg_backend_pid()) /* " + n + " */;\n"; break;
        case TLineKind::Copy: text += "copy t from stdin /* " + n + " */;\n"; break;
        case TLineKind::CopyRow: text += n + "\n"; break;
        case TLineKind::CopyEnd: text += "\\.\n"; break;
        }
    }
    return text;
}

std::vector<std::string> CheckRun(const TSimRun& run, const std::vector<TSimExecution>& executions,
                                  const TPassReport& report) {
    std::vector<std::string> broken;
    const int lines = static_cast<int>(run.Lines.size());
    // Maps each line to its execution. The pointers point into executions and are valid only while
    // that vector lives.
    std::map<int, const TSimExecution*> ran;
    // Holds the last line each session ran. A new session's entry starts at 0, below every line.
    std::map<int, int> lastOfSession;
    // Statements already on their way may still run after a cancel, in whatever state the
    // cancelled one left the session (a cancelled COMMIT leaves its block open and failed).
    bool cancelMet = false;
    // Collects lines from the first cancelled execution on, taken in the order of executions, so
    // that vector must list things in the order they ran.
    std::set<int> afterCancel;
    for (const TSimExecution& e : executions) {
        // Lines outside 1..lines are reported and skipped before anything indexes run.Lines with
        // them.
        if (e.Line < 1 || e.Line > lines) {
            broken.push_back(Say("the server ran a statement of line # (not in the script)", e.Line));
            continue;
        }
        // A duplicate is reported, and the later execution replaces the earlier one in ran.
        if (ran.count(e.Line)) broken.push_back(Say("line # ran twice", e.Line));
        ran[e.Line] = &e;
        int& last = lastOfSession[e.Session];
        if (last >= e.Line) broken.push_back(Say("session # ran line # after line #", e.Session, e.Line, last));
        last = e.Line;
        // The execution carrying 57014 counts as after the cancel itself. From it on, the block
        // and SET checks are waived.
        if (std::string(e.SqlState, 5) == "57014") cancelMet = true;
        if (cancelMet) afterCancel.insert(e.Line);
        if (!e.LockHeld) broken.push_back(Say("line # ran on a session without the run's lock", e.Line));
        const TSimLine& l = run.Lines[e.Line - 1];
        // A BEGIN runs outside any block. Its COMMIT and every line between must run in the block
        // begun at BlockBegin.
        const bool inBlock = l.BlockBegin && l.Kind != TLineKind::Begin;
        if (inBlock && (!e.InBlock || e.BlockLine != l.BlockBegin) && !cancelMet)
            broken.push_back(Say("line # of the block begun at line # ran outside it", e.Line, l.BlockBegin));
        if (!inBlock && e.InBlock && !cancelMet)
            broken.push_back(Say("line # ran inside the block begun at line #", e.Line, e.BlockLine));
        if (e.SetLine != l.SetBefore && !cancelMet)
            broken.push_back(Say("line # ran with the setting of line # instead of line #", e.Line, e.SetLine, l.SetBefore));
    }
    // True only for a line that ran and whose execution committed. count is checked first, so ran
    // gains no entry.
    auto committed = [&](int line) { return ran.count(line) && ran[line]->Committed; };

    // A block's work is in the database whole or not at all.
    for (int line = 1; line <= lines; ++line) {
        const TSimLine& l = run.Lines[line - 1];
        if (l.Kind != TLineKind::Begin) continue;
        std::set<bool> fates;
        // Only lines that leave rows count: Fail, Terminate and a COPY's own line do not. With
        // inserts at 4 and 6 in block 3-7, where 4 committed and 6 did not, fates is {true,
        // false}.
        for (int inner = line + 1; inner < l.BlockEnd; ++inner)
            if (run.Lines[inner - 1].Kind == TLineKind::Insert || run.Lines[inner - 1].Kind == TLineKind::Notice ||
                run.Lines[inner - 1].Kind == TLineKind::CopyRow)
                fates.insert(committed(inner));
        bool cancelInside = false;
        // Any line of the block, BEGIN and COMMIT included, that ran at or after the cancel
        // excuses a split fate.
        for (int inner = line; inner <= l.BlockEnd; ++inner) cancelInside = cancelInside || afterCancel.count(inner);
        if (fates.size() > 1 && !cancelInside) broken.push_back(Say("the block of lines #-# was committed in part", line, l.BlockEnd));
    }

    // A COPY's rows go in with it, every one of them, or none does.
    for (int line = 1; line <= lines; ++line) {
        const TSimLine& l = run.Lines[line - 1];
        if (l.Kind != TLineKind::CopyRow) continue;
        const bool copyOk = ran.count(l.Copy) && ran[l.Copy]->Ok;
        // A row must commit exactly when its COPY does, and a COPY that ran Ok must have an
        // execution for every one of its rows.
        if (committed(line) != committed(l.Copy) || (copyOk && !ran.count(line)))
            broken.push_back(Say("row # of the COPY at line # does not share its fate", line, l.Copy));
    }

    // A server's error in the report is the one the server gave that line.
    for (const auto& [line, failures] : report.Failures)
        for (const TReported& f : failures) {
            // Only these two states are checked, and each one reported must be the state the
            // server returned for that very line.
            if (f.SqlState != "23505" && f.SqlState != "57014") continue;
            if (!ran.count(line) || std::string(ran[line]->SqlState, 5) != f.SqlState)
                broken.push_back(Say("line # is reported with error " + f.SqlState + " the server never gave it", line));
        }
    // A notice is told for the statement that caused it.
    for (const auto& [line, text] : report.Notices)
        if (text.rfind("aviso ", 0) == 0 && std::to_string(line) != text.substr(6))
            broken.push_back(Say("the notice of line " + text.substr(6) + " was told for line #", line));

    // A pass stopped early, for example by a lost lock, is held only to the checks above. The
    // per-line and count checks need a pass that ran to its end.
    if (!report.Completed) return broken;
    // What the report says of each line is what the server did.
    for (int line = 1; line <= lines; ++line) {
        const TSimLine& l = run.Lines[line - 1];
        // Only statements that can take effect or fail on their own are matched against the
        // report.
        if (l.Kind != TLineKind::Insert && l.Kind != TLineKind::Fail && l.Kind != TLineKind::Notice &&
            l.Kind != TLineKind::Copy)
            continue;
        const auto found = report.Failures.find(line);
        // An entry whose list is empty counts as not reported.
        const bool reported = found != report.Failures.end() && !found->second.empty();
        bool claimsNoEffect = false;
        if (reported)
            for (const TReported& f : found->second) claimsNoEffect = claimsNoEffect || f.ClaimsNoEffect;
        // A committed line whose report claims it had no effect contradicts the server.
        if (committed(line) && claimsNoEffect)
            broken.push_back(Say("line # took effect, and the report says it did not", line));
        if (!committed(line) && !reported && !report.Cancelled) {
            // A block the script's own failure rolled back, or whose end's fate is unknown: its
            // end carries the report.
            const bool endReported = l.BlockEnd && report.Failures.count(l.BlockEnd);
            // Outside a block BlockEnd is 0, so an uncommitted, unreported line there is always
            // broken. Inside one, any entry for its COMMIT line, even an empty list, excuses it.
            if (!endReported) broken.push_back(Say("line # took no effect, and the report says it ran", line));
        }
    }
    int statements = 0;
    // Uses the same count as DrawRun's: statements, not data lines. A cancelled pass may stop
    // short of it.
    for (const TSimLine& l : run.Lines) statements += l.Kind != TLineKind::CopyRow && l.Kind != TLineKind::CopyEnd;
    if (!report.Cancelled && report.Executed != statements)
        broken.push_back(Say("the pass counted # statements of #", static_cast<int>(report.Executed), statements));
    return broken;
}

}  // namespace tarpelo::sim
