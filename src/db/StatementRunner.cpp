#include "db/StatementRunner.h"

#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "db/LossClassifier.h"
#include "db/SqlState.h"

namespace tarpelo::db {

namespace {

// In flight at most: enough to keep the server busy across Wine's slow socket path, little
// enough that the results waiting to be read stay small.
constexpr size_t kMaxInFlight = 256;
constexpr size_t kMinInFlight = 8;
constexpr size_t kMaxInFlightBytes = 1 << 20;
// What is in flight should take the server about this long: a caller waiting for the
// connection, or a broken connection's unconfirmed statements, cost no more than that.
constexpr double kDrainBudgetSeconds = 0.05;
// Held statements go out without waiting for the pipeline to fill once they are this large.
constexpr size_t kMaxHeldBytes = 64 * 1024;
// Held statements go out, and the results that came are read, after this many statements
// while the pipeline fills, so the server starts on them early.
constexpr unsigned kSendsPerRead = 32;
// Every wait is short, so a cancel asked for meanwhile is acted on promptly.
constexpr unsigned long kPollMilliseconds = 50;
constexpr auto kCancelRepeat = std::chrono::seconds(1);
constexpr size_t kMaxCopyPiece = 1 << 20;
constexpr auto kHoldAtLeast = std::chrono::milliseconds(50);
// A pause in sending this long is a quiet while (see SendQueued).
constexpr auto kQuietGap = std::chrono::milliseconds(20);
// The second session that ends a cancelled pass's backend: libpq's shortest time-out.
constexpr int kTerminateConnectSeconds = 2;

// What the server is told when a COPY's data cannot be given; the outcome carries the
// message the user reads.
constexpr char kCopyCancelled[] = "cancelled";
constexpr char kCopyUnconvertible[] = "the data holds a character the client encoding cannot carry";
constexpr char kCopyWithoutData[] = "the script gives no data to this COPY";

const wchar_t kUnconfirmed[] =
    L"Comando não confirmado: a conexão com o servidor caiu antes da resposta, e ele não foi enviado de novo";

// Where the last complete UTF-8 sequence of a piece ends: bytes after it begin a character
// the next piece completes.
size_t CompleteUtf8Prefix(std::string_view text) {
    const size_t size = text.size();
    for (size_t back = 1; back <= 3 && back <= size; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[size - back]);
        if (c < 0x80) return size;
        if (c >= 0xC0) {
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return length > back ? size - back : size;
        }
    }
    return size;
}

}  // namespace

TStatementRunner::TStatementRunner(TFDConnection& connection, IStatementEvents& events,
                                   const std::atomic<bool>& cancel, HANDLE cancelSignal, bool pipelined)
    : events_(events), cancel_(cancel), cancelSignal_(cancelSignal), pipelineWanted_(pipelined) {
    s_ = connection.Hold([this](const TPgDiagnostic& notice) {
        // With nothing running, the server's FATAL word comes as a notice: it is ending the
        // session (a terminate, a shutdown, a time-out).
        if (notice.Severity == L"FATAL" || notice.Severity == L"PANIC") endedBy_ = notice;
        else if (!quiet_) events_.OnNotice(notice);
    });
    heldSince_ = std::chrono::steady_clock::now();
    // The session decides the encoding the text is sent in (SQL_ASCII keeps the ANSI code
    // page), so it is there before the first statement is converted. One that cannot be
    // opened now is tried again, and reported, at the first statement.
    if (!s_->Usable()) {
        try {
            s_->Open();
            if (std::optional<String> reason = s_->TakeLostReason()) events_.OnReconnected(*reason);
        } catch (const EPgNativeException&) {
        }
    }
}

TStatementRunner::~TStatementRunner() {
    quiet_ = true;
    try {
        Finish();
        RollBackOpenTransaction();
    } catch (...) {
        // Whatever state the session is in, a new one serves the next caller.
        s_->Close();
    }
}

void TStatementRunner::LetWaitersIn() {
    Drain();
    LeavePipeline();
    wait_.Detach();  // the socket is the waiter's meanwhile
    s_->LetWaitersIn();
    heldSince_ = std::chrono::steady_clock::now();
}

bool TStatementRunner::EnsureOpen() {
    if (s_->Usable()) return true;
    ForgetPipeline();
    try {
        s_->Open();
    } catch (const EPgNativeException& e) {
        // No session: the statements waiting behind this one are decided again by the pass,
        // which may no longer want them (the block this one opened never began).
        ++losses_;
        ReportLocalFailure(e.SqlState, e.Message());
        return false;
    }
    if (std::optional<String> reason = s_->TakeLostReason()) events_.OnReconnected(*reason);
    return true;
}

void TStatementRunner::Report(const TStatementOutcome& outcome) {
    if (!quiet_) events_.OnOutcome(outcome);
}

void TStatementRunner::ReportLocalFailure(const String& sqlState, const String& message) {
    TStatementOutcome outcome;
    outcome.Ok = false;
    outcome.Error.Severity = L"ERROR";
    outcome.Error.SqlState = sqlState;
    outcome.Error.Message = outcome.Error.Report = message;
    Report(outcome);
}

TStatementOutcome TStatementRunner::OutcomeOf(TInFlight& statement) const {
    TStatementOutcome outcome;
    outcome.Ok = !statement.Failed;
    outcome.RolledBack = statement.RolledBack;
    if (statement.Failed) {
        outcome.Cancelled = statement.Error.SqlState == sqlstate::kQueryCanceled && cancel_;
        outcome.Error = std::move(statement.Error);
    }
    return outcome;
}

TTransaction TStatementRunner::TransactionNow() const {
    if (!Conn()) return TTransaction::Unknown;
    switch (s_->Api().PQtransactionStatus(Conn())) {
    case pq::PQTRANS_IDLE: return TTransaction::Idle;
    case pq::PQTRANS_INTRANS: return TTransaction::InBlock;
    case pq::PQTRANS_INERROR: return TTransaction::Failed;
    default: return TTransaction::Unknown;  // a statement still in progress, or no session
    }
}

// A script's LISTEN would otherwise keep every notification for the session's lifetime.
void TStatementRunner::DropNotifications() {
    const pq::TLibPq& api = s_->Api();
    while (pq::PGnotify* notification = api.PQnotifies(Conn())) api.PQfreemem(notification);
}

// One result of the statement, read the same way pipelined and sequentially.
TStatementRunner::TStep TStatementRunner::TakeResult(TInFlight& statement, const pq::PGresult* result,
                                                     bool copyDataFollows) {
    const pq::TLibPq& api = s_->Api();
    switch (api.PQresultStatus(result)) {
    case pq::PGRES_PIPELINE_SYNC:
        return TStep::Synced;
    case pq::PGRES_COMMAND_OK: {
        // A COMMIT of a failed transaction block succeeds, and says ROLLBACK.
        const char* tag = api.PQcmdStatus(const_cast<pq::PGresult*>(result));
        statement.RolledBack = tag && std::strcmp(tag, "ROLLBACK") == 0;
        break;
    }
    case pq::PGRES_FATAL_ERROR:
    case pq::PGRES_BAD_RESPONSE:
        if (!statement.Failed) {
            statement.Failed = true;
            statement.Error = s_->DiagnosticOf(result);
            // The server ends the session after a FATAL: nothing sent after it has run.
            statement.Fatal = statement.Error.Severity == L"FATAL" || statement.Error.Severity == L"PANIC";
        }
        break;
    case pq::PGRES_PIPELINE_ABORTED:
        // Every statement has a Sync of its own, so an earlier failure never skips it; kept
        // for a server that does it anyway.
        if (!statement.Failed) {
            statement.Failed = true;
            statement.Error.Severity = L"ERROR";
            statement.Error.Message = statement.Error.Report = L"Comando não executado: o anterior falhou";
        }
        break;
    case pq::PGRES_COPY_IN:
        if (copyDataFollows) return TStep::CopyDataWanted;
        api.PQputCopyEnd(Conn(), kCopyWithoutData);
        break;
    case pq::PGRES_COPY_OUT:
        DrainCopyOut();
        break;
    default:
        break;  // rows, one at a time, are dropped with their result
    }
    return TStep::More;
}

// ---- the pass's statements

void TStatementRunner::Run(std::string_view utf8, TKind kind) {
    // Handing the connection over costs two thread wake-ups (milliseconds under Wine): a
    // waiter gets it at the next statement once a while has passed since it last did.
    if (s_->HasWaiters() && std::chrono::steady_clock::now() - heldSince_ >= kHoldAtLeast) LetWaitersIn();
    if (kind == TKind::CopyFromStdin) copy_ = TCopy::Refused;  // until the server asks for the data
    if (cancel_) {
        Drain();
        TStatementOutcome cancelled;
        cancelled.Ok = false;
        cancelled.Cancelled = true;
        Report(cancelled);
    } else if (utf8.find('\0') != std::string_view::npos) {
        Drain();
        ReportLocalFailure(sqlstate::kCharacterNotInRepertoire, L"O comando contém um caractere nulo");
    } else if (kind == TKind::Plain && pipelineWanted_) {
        Send(utf8);
    } else {
        TInFlight statement;
        statement.DecidedAt = losses_;
        Drain();
        EndSessionIfEndedByServer();
        LeavePipeline();
        // A session lost meanwhile: the pass decides again whether it still goes out.
        if (StillWanted(statement, 0)) RunAlone(utf8, kind);
        else ReportSkipped();
    }
    s_->RethrowNoticeFailure();
}

void TStatementRunner::Drain() {
    if (!inFlight_.empty()) Pump(false);
    for (;;) {
        SendQueued();
        if (inFlight_.empty()) break;
        Pump(true);
    }
}

void TStatementRunner::Finish() {
    if (copy_ == TCopy::In) CopyEnd();
    copy_ = TCopy::None;
    Drain();
    LeavePipeline();
    s_->RethrowNoticeFailure();
}

void TStatementRunner::ResetSession() {
    if (s_->Usable()) s_->ResetSession();
}

bool TStatementRunner::RollBackOpenTransaction() {
    if (!s_->Usable()) return false;
    const TTransaction state = TransactionNow();
    if (state != TTransaction::InBlock && state != TTransaction::Failed) return false;
    const pq::TLibPq& api = s_->Api();
    pq::unique_pgresult result{api.PQexec(Conn(), "ROLLBACK"), pq::ResultDeleter{&api}};
    // A session that cannot even roll back is not handed on.
    if (!result || api.PQresultStatus(result.get()) != pq::PGRES_COMMAND_OK || TransactionNow() != TTransaction::Idle)
        s_->Close();
    return true;
}

// ---- pipelined

bool TStatementRunner::EnterPipeline() {
    if (pipelineOn_) return true;
    const pq::TLibPq& api = s_->Api();
    if (!api.HasPipelineMode() || !api.PQenterPipelineMode(Conn())) {
        pipelineWanted_ = false;
        return false;
    }
    if (api.PQsetnonblocking(Conn(), 1) != 0) {
        api.PQexitPipelineMode(Conn());
        pipelineWanted_ = false;
        return false;
    }
    pipelineOn_ = pipelineUsed_ = true;
    batch_.emplace(static_cast<unsigned long long>(static_cast<SOCKET>(api.PQsocket(Conn()))));
    return true;
}

void TStatementRunner::LeavePipeline() {
    if (!pipelineOn_) return;
    ForgetPipeline();  // nothing held: every statement was read back
    if (!Conn()) return;
    // With everything read back, leaving cannot fail; if it does, a new session is cleaner
    // than one in an unknown state.
    if (!s_->Api().PQexitPipelineMode(Conn()) || s_->Api().PQsetnonblocking(Conn(), 0) != 0) s_->Close();
}

// The runner's side of a pipeline: what it holds to send and its pace clock go with it.
void TStatementRunner::ForgetPipeline() {
    pipelineOn_ = false;
    batch_.reset();
    busySince_.reset();
}

void TStatementRunner::Send(std::string_view utf8) {
    SendQueued();
    std::string text;
    if (!ClientText(utf8, text)) return;
    // Queued behind whatever a session lost while it was converted or sent, so that nothing
    // newer ever overtakes a statement sent again.
    TInFlight& statement = outbox_.emplace_back();
    statement.Text = std::move(text);
    statement.DecidedAt = losses_;
    SendQueued();
}

// Sends the waiting statements in their order. Reading before a write can find the session
// lost: the statements not on their way then are asked about again before they go out.
void TStatementRunner::SendQueued() {
    while (!outbox_.empty()) {
        // Reading first, which may find the session lost. After a quiet while the server may
        // have ended the session: its last results and its FATAL word are read before a write,
        // since Windows drops what a reset socket had received.
        if (pipelineOn_ && Conn() && std::chrono::steady_clock::now() - lastSend_ > kQuietGap) {
            Pump(false);
            if (Conn()) s_->Api().PQisBusy(Conn());  // parses what came, a FATAL word included
        }
        MakeRoom(outbox_.front().Text.size());
        EndSessionIfEndedByServer();
        TInFlight statement = std::move(outbox_.front());
        outbox_.pop_front();
        if (cancel_) statement.Skipped = true;
        if (!statement.Skipped && !StillWanted(statement, inFlight_.size())) statement.Skipped = true;
        if (!statement.Skipped) {
            SendText(std::move(statement.Text));
        } else if (inFlight_.empty()) {
            ReportSkipped();
        } else {
            inFlight_.push_back(std::move(statement));  // reported when its turn comes
        }
    }
}

// Whether a statement waiting to be sent still goes out: after a session was lost since the
// pass last decided, the pass decides again (a lost block's statement does not go out alone).
bool TStatementRunner::StillWanted(TInFlight& statement, size_t behind) {
    if (statement.DecidedAt == losses_) return true;
    statement.DecidedAt = losses_;
    return events_.ResendAfterLoss(behind);
}

// The server's FATAL word came while nothing was on its way: that session is closed here, and
// the pass told, before anything else is sent.
void TStatementRunner::EndSessionIfEndedByServer() {
    if (!endedBy_ || !inFlight_.empty()) return;
    s_->SetLostReason(std::exchange(endedBy_, std::nullopt)->Message);
    ForgetPipeline();  // nothing in flight, so nothing held
    s_->Close();
    ++losses_;
    events_.OnSessionEnded();
}

// A statement of a broken session that is not sent again, in its turn.
void TStatementRunner::ReportSkipped() {
    TStatementOutcome outcome;
    outcome.Ok = false;
    if (cancel_) outcome.Cancelled = true;
    else outcome.Loss = TLoss::NotRun;
    Report(outcome);
}

// Puts one statement on its way; the reading that may lose the session is done (SendQueued).
void TStatementRunner::SendText(std::string text) {
    lastSend_ = std::chrono::steady_clock::now();
    if (inFlight_.empty() && !EnsureOpen()) return;
    if (!EnterPipeline()) {
        RunAlone(text, TKind::Plain);
        return;
    }
    inFlightBytes_ += text.size();
    inFlight_.emplace_back().Text = std::move(text);
    const pq::TLibPq& api = s_->Api();
    if (!api.PQsendQueryParams(Conn(), inFlight_.back().Text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !api.PQpipelineSync(Conn())) {
        LoseConnection();
        return;
    }
    // Rows come one at a time, so a large result never sits whole in memory.
    if (inFlight_.size() == 1) api.PQsetSingleRowMode(Conn());
    if (++sendsSinceRead_ >= kSendsPerRead || (batch_ && batch_->Held() >= kMaxHeldBytes)) {
        sendsSinceRead_ = 0;
        Pump(false);
    }
}

// Room for one more statement. A full pipeline is sent, and the server is left the time it
// should take to get through a quarter of it before the results are read: each result comes
// in a packet of its own, and reading them as they trickle in would cost a wake-up per
// statement. The three quarters still queued keep the server busy meanwhile.
void TStatementRunner::MakeRoom(size_t bytes) {
    const auto full = [&] {
        return inFlight_.size() >= InFlightLimit() || inFlightBytes_ + bytes > kMaxInFlightBytes;
    };
    if (inFlight_.empty() || !full()) return;
    Pump(false);
    const size_t low = InFlightLimit() * 3 / 4;
    while (!inFlight_.empty()) {
        const double pause = inFlight_.size() > low ? PauseFor(inFlight_.size() - low) : 0;
        if (!full() && pause == 0) break;
        if (pause > 0) Pause(pause);
        Pump(true);
    }
}

// A pause ends when Cancelar is asked. The results that came during it were already there,
// so those statements ran before the cancel: they are read at once as such, since counted
// after it they would swell the count of what still ran.
void TStatementRunner::Pause(double seconds) {
    if (::WaitForSingleObject(cancelSignal_, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) return;
    if (!Conn()) return;
    cancelAskedAtRead_ = false;
    if (s_->Api().PQconsumeInput(Conn())) CollectResults();  // else the next read meets the break
}

// How long the server should take for that many statements, when worth a pause: only once
// its pace is known (a guess could leave it idle), and never once a cancel is asked for.
double TStatementRunner::PauseFor(size_t statements) const {
    if (!paceKnown_ || cancel_) return 0;
    const double seconds = std::min(static_cast<double>(statements) * secondsPerStatement_, kPollMilliseconds / 1e3);
    return seconds >= 0.001 ? seconds : 0;
}

// Sends what is held, waits (when asked) for something to read, and handles every result
// received by then.
void TStatementRunner::Pump(bool wait) {
    const pq::TLibPq& api = s_->Api();
    const int unsent = api.PQflush(Conn());
    if (unsent < 0) {
        LoseConnection();
        return;
    }
    bool blocked = unsent > 0;
    bool read = false;
    if (batch_ && batch_->Held() > 0) {
        // What the server answered is read before more is written: a server that has ended
        // the session resets the connection at the write, and the reset drops what had
        // arrived unread, its results and its FATAL word with it.
        if (!ReadInput()) {
            LoseConnection();
            return;
        }
        CollectResults();
        read = true;
        if (!batch_) return;  // the session was found broken meanwhile
        // Statements reaching a server that had nothing: it is busy from now on.
        if (!busySince_) busySince_ = std::chrono::steady_clock::now();
        const TSendBatch::TFlush flushed = batch_->Flush();
        if (flushed == TSendBatch::TFlush::Failed) {
            // What the server answered before the break still counts; the rest is lost.
            if (ReadInput()) CollectResults();
            if (!inFlight_.empty()) LoseConnection();
            return;
        }
        blocked = blocked || flushed == TSendBatch::TFlush::Blocked;
    }
    if (wait) {
        ActOnCancel();
        wait_.Wait(api.PQsocket(Conn()), blocked, kPollMilliseconds);
    } else if (read) {
        // Read just before the write: the answers to what was just written are not back yet,
        // and another read would cost a call into the system for nothing.
        DropNotifications();
        return;
    }
    if (!ReadInput()) {
        LoseConnection();
        return;
    }
    CollectResults();
    DropNotifications();
}

// Reads what the server sent. A result read now had come before the read began, so whether
// Cancelar had been asked by then tells whether its statement ran before it.
bool TStatementRunner::ReadInput() {
    cancelAskedAtRead_ = cancel_;
    return s_->Api().PQconsumeInput(Conn()) != 0;
}

void TStatementRunner::CollectResults() {
    const size_t before = completed_;
    CollectAvailable();
    if (completed_ > before) MeasurePace(completed_ - before);
}

// The server's pace, from the time since it last had work for sure (a read that left
// statements in flight, or the sending of statements to an idle server) to this read. With
// statements still in flight after the read it never ran dry, and the figure is its pace.
// Without, it ran dry somewhere: the figure is only the most its pace can be, and it corrects
// an estimate that is larger (which would otherwise leave the server idle in every pause,
// and never be measured again). One clock reading per read, however many statements it ended.
void TStatementRunner::MeasurePace(size_t completed) {
    const auto now = std::chrono::steady_clock::now();
    if (busySince_) {
        const double seconds = std::chrono::duration<double>(now - *busySince_).count() / completed;
        if (!inFlight_.empty()) {
            const double weight = 1 - std::pow(7.0 / 8, static_cast<double>(completed));
            secondsPerStatement_ += (seconds - secondsPerStatement_) * weight;
            paceKnown_ = true;
        } else {
            secondsPerStatement_ = std::min(secondsPerStatement_, seconds);
        }
    }
    if (inFlight_.empty()) busySince_.reset();
    else busySince_ = now;
}

void TStatementRunner::CollectAvailable() {
    const pq::TLibPq& api = s_->Api();
    while (!inFlight_.empty()) {
        if (inFlight_.front().Skipped) {
            inFlight_.pop_front();
            ReportSkipped();
            continue;
        }
        if (api.PQstatus(Conn()) != pq::CONNECTION_OK) {
            LoseConnection();
            return;
        }
        if (api.PQisBusy(Conn())) return;
        pq::unique_pgresult result{api.PQgetResult(Conn()), pq::ResultDeleter{&api}};
        if (!result) inFlight_.front().QueryDone = true;
        else if (TakeResult(inFlight_.front(), result.get(), false) == TStep::Synced) CompleteHead();
    }
}

// As many statements as the server gets through in the drain budget, at the pace it has
// been completing them.
size_t TStatementRunner::InFlightLimit() const {
    const double fits = kDrainBudgetSeconds / secondsPerStatement_;
    return fits >= kMaxInFlight ? kMaxInFlight : std::max(kMinInFlight, static_cast<size_t>(fits));
}

void TStatementRunner::CompleteHead() {
    TInFlight head = std::move(inFlight_.front());
    inFlight_.pop_front();
    inFlightBytes_ -= head.Text.size();
    ++completed_;
    s_->ReadSessionSettings();
    if (!inFlight_.empty()) s_->Api().PQsetSingleRowMode(Conn());
    TStatementOutcome outcome = OutcomeOf(head);
    outcome.Transaction = TransactionNow();
    outcome.BeforeCancel = !cancelAskedAtRead_;
    // Its session could not be ended: the statement that runs now is cancelled in its turn.
    if (cancel_ && terminateTried_ && !inFlight_.empty()) SendCancel();
    Report(outcome);
}

void TStatementRunner::LoseConnection() {
    const pq::TLibPq& api = s_->Api();
    // The results that arrived before the break are still in the library's buffer, with the
    // server's last word (a FATAL error) perhaps still in the socket: the statements they
    // confirm are done. Once the buffer is empty a broken connection answers NULL for ever;
    // a connection not known to be broken is not read, since that could wait.
    ReadInput();
    if (api.PQstatus(Conn()) != pq::CONNECTION_OK) {
        int nulls = 0;
        for (size_t guard = 0; !inFlight_.empty() && nulls < 2 && guard < 4 * kMaxInFlight + 16; ++guard) {
            if (inFlight_.front().Skipped) break;
            pq::unique_pgresult result{api.PQgetResult(Conn()), pq::ResultDeleter{&api}};
            if (!result) {
                ++nulls;
                inFlight_.front().QueryDone = true;
                continue;
            }
            nulls = 0;
            if (TakeResult(inFlight_.front(), result.get(), false) == TStep::Synced) CompleteHead();
        }
    }
    std::deque<TInFlight> lost = std::exchange(inFlight_, {});
    inFlightBytes_ = 0;
    ++losses_;
    ForgetPipeline();
    const TPgDiagnostic broken = s_->ConnectionFailure(sqlstate::kConnectionFailure);
    s_->Close();
    s_->SetLostReason(broken.Message);
    if (lost.empty()) {
        // Nothing was on its way: only the session, and what it held, is lost.
        endedBy_.reset();
        events_.OnSessionEnded();
        return;
    }
    // The server's FATAL word may have come between two results, as a notice: it answers the
    // first statement not confirmed.
    std::vector<TLostStatement> facts;
    for (const TInFlight& statement : lost) facts.push_back({statement.Failed, statement.Fatal, statement.Skipped});
    const std::vector<TLossVerdict> verdicts = ClassifyLoss(facts, endedBy_.has_value(), cancel_);
    if (!lost.front().Failed && endedBy_) {
        lost.front().Failed = lost.front().Fatal = true;
        lost.front().Error = *endedBy_;
    }
    endedBy_.reset();
    s_->SetLostReason(lost.front().Fatal ? lost.front().Error.Message : broken.Message);
    std::deque<TInFlight> again;
    for (size_t i = 0; i < lost.size(); ++i) {
        TInFlight& statement = lost[i];
        TStatementOutcome outcome;
        outcome.Ok = false;
        switch (verdicts[i]) {
        case TLossVerdict::SendAgain:
            // Asked once the statements before it are reported or queued, so that `behind`
            // counts from the oldest one not reported; each keeps its turn in `again`.
            if (!statement.Skipped) statement.Skipped = !events_.ResendAfterLoss(again.size());
            statement.DecidedAt = losses_;
            statement.Failed = statement.Fatal = statement.RolledBack = statement.QueryDone = false;
            again.push_back(std::move(statement));
            continue;
        case TLossVerdict::Cancelled:
            outcome.Cancelled = true;
            break;
        case TLossVerdict::NotRun:
            outcome.Loss = TLoss::NotRun;
            break;
        case TLossVerdict::MetTheBreak:
            outcome.Loss = TLoss::MetTheBreak;
            outcome.Error = statement.Failed ? std::move(statement.Error) : broken;
            outcome.UnknownBehind =
                static_cast<size_t>(std::count(verdicts.begin() + static_cast<std::ptrdiff_t>(i) + 1, verdicts.end(),
                                               TLossVerdict::Unknown));
            break;
        case TLossVerdict::Unknown:
            outcome.Loss = TLoss::Unknown;
            outcome.Error.Severity = L"ERROR";
            outcome.Error.SqlState = sqlstate::kConnectionFailure;
            outcome.Error.Message = outcome.Error.Report = kUnconfirmed;
            break;
        }
        Report(outcome);
    }
    // Before anything queued earlier for sending again: these were sent before those.
    for (auto it = again.rbegin(); it != again.rend(); ++it) outbox_.push_front(std::move(*it));
}

void TStatementRunner::ActOnCancel() {
    if (!cancel_ || inFlight_.empty()) return;
    // A cancel request stops only the statement running; those queued behind it would still
    // run. Ending the session stops them all, as if they had never been sent. When it
    // cannot be ended, each statement is cancelled as it comes to run (CompleteHead).
    if (!terminateTried_) {
        terminateTried_ = true;
        if (inFlight_.size() > 1 && TerminateBackend()) {
            terminated_ = true;
            return;
        }
    }
    if (CancelDue()) SendCancel();
}

bool TStatementRunner::TerminateBackend() {
    const pq::TLibPq& api = s_->Api();
    const int pid = api.PQbackendPID(Conn());
    try {
        // A role limited to one connection is refused at once; an unreachable server must
        // not hold the cancel up for libpq's default time-out.
        pq::unique_pgconn other = s_->ConnectAnother(kTerminateConnectSeconds);
        api.PQsetNoticeReceiver(other.get(), [](void*, const pq::PGresult*) {}, nullptr);
        const std::string sql = "select pg_terminate_backend(" + std::to_string(pid) + ")";
        pq::unique_pgresult result{api.PQexec(other.get(), sql.c_str()), pq::ResultDeleter{&api}};
        return result && api.PQresultStatus(result.get()) == pq::PGRES_TUPLES_OK && api.PQntuples(result.get()) == 1 &&
               std::strcmp(api.PQgetvalue(result.get(), 0, 0), "t") == 0;
    } catch (const Exception&) {
        return false;
    }
}

// ---- sequential

void TStatementRunner::RunAlone(std::string_view utf8, TKind kind) {
    if (!EnsureOpen()) return;
    std::string text;
    if (!ClientText(utf8, text)) return;
    const pq::TLibPq& api = s_->Api();
    alone_ = TInFlight{};
    lastCancel_ = {};
    if (!api.PQsendQuery(Conn(), text.c_str())) {
        alone_.Failed = true;
        alone_.Error = s_->ConnectionFailure(String());
        TStatementOutcome outcome = OutcomeOf(alone_);
        if (!s_->Usable()) {
            outcome.Loss = TLoss::MetTheBreak;
            s_->SetLostReason(outcome.Error.Message);
        }
        Report(outcome);
        return;
    }
    api.PQsetSingleRowMode(Conn());
    ReadAloneResults(kind == TKind::CopyFromStdin, nullptr);
}

// Reads the statement's results up to its end, or up to the server's request for COPY
// data when the script has that data to give.
void TStatementRunner::ReadAloneResults(bool copyDataFollows, const wchar_t* untranslatable) {
    const pq::TLibPq& api = s_->Api();
    for (;;) {
        AwaitInput();
        pq::unique_pgresult result{api.PQgetResult(Conn()), pq::ResultDeleter{&api}};
        if (!result) break;
        if (TakeResult(alone_, result.get(), copyDataFollows) == TStep::CopyDataWanted) {
            copy_ = TCopy::In;
            return;  // the outcome comes with the data's end
        }
    }
    const bool lost = !s_->Usable();
    if (!alone_.Failed && lost) {
        alone_.Failed = true;
        alone_.Error = s_->ConnectionFailure(sqlstate::kConnectionFailure);
    }
    s_->ReadSessionSettings();
    DropNotifications();
    TStatementOutcome outcome = OutcomeOf(alone_);
    outcome.Transaction = TransactionNow();
    outcome.BeforeCancel = !cancelAskedAtRead_;
    if (lost) {
        outcome.Loss = TLoss::MetTheBreak;
        s_->SetLostReason(outcome.Error.Message);
    }
    // The COPY was ended for a character the client encoding cannot carry: that is its failure.
    if (!outcome.Ok && !outcome.Cancelled && untranslatable) {
        outcome.Error.SqlState = sqlstate::kUntranslatableCharacter;
        outcome.Error.Message = outcome.Error.Report = untranslatable;
    }
    Report(outcome);
}

void TStatementRunner::CopyData(std::string_view utf8) {
    if (copy_ != TCopy::In) return;
    if (cancel_) {
        EndCopy(kCopyCancelled, nullptr);
        return;
    }
    std::string data;
    if (!CopyDataToClient(utf8, data)) {
        EndCopy(kCopyUnconvertible, copyFailure_.c_str());
        return;
    }
    for (size_t at = 0; at < data.size(); at += kMaxCopyPiece) {
        const int piece = static_cast<int>(std::min(kMaxCopyPiece, data.size() - at));
        if (s_->Api().PQputCopyData(Conn(), data.data() + at, piece) != 1) {
            // The connection broke: the outcome says so; the rest of the data is dropped.
            copy_ = TCopy::Refused;
            ReadAloneResults(false, nullptr);
            return;
        }
    }
}

void TStatementRunner::CopyEnd() {
    if (copy_ != TCopy::In) {
        copy_ = TCopy::None;
        return;
    }
    if (!copyHeld_.empty()) {
        // A character cut off by the data's end: sent as it is, for the server to judge.
        std::string rest;
        if (!s_->ToClientText(std::exchange(copyHeld_, std::string()), fromAnsiFile_, rest, copyFailure_)) {
            EndCopy(kCopyUnconvertible, copyFailure_.c_str());
            return;
        }
        s_->Api().PQputCopyData(Conn(), rest.data(), static_cast<int>(rest.size()));
    }
    EndCopy(nullptr, nullptr);
}

void TStatementRunner::EndCopy(const char* serverReason, const wchar_t* untranslatable) {
    copy_ = TCopy::Refused;  // whatever data still comes is dropped
    copyHeld_.clear();
    s_->Api().PQputCopyEnd(Conn(), serverReason);
    ReadAloneResults(false, untranslatable);
}

// The statement's text in the session's client encoding; a character it cannot carry is the
// statement's failure, in its place among the outcomes.
bool TStatementRunner::ClientText(std::string_view utf8, std::string& text) {
    String failure;
    if (s_->ToClientText(utf8, fromAnsiFile_, text, failure)) return true;
    Drain();
    ReportLocalFailure(sqlstate::kUntranslatableCharacter, failure);
    return false;
}

bool TStatementRunner::CopyDataToClient(std::string_view utf8, std::string& data) {
    if (s_->Utf8()) {
        data.assign(utf8);
        return true;
    }
    // Converted whole characters at a time: a piece may end inside one.
    std::string text = std::exchange(copyHeld_, std::string());
    text.append(utf8);
    const size_t complete = CompleteUtf8Prefix(text);
    copyHeld_ = text.substr(complete);
    text.resize(complete);
    return s_->ToClientText(text, fromAnsiFile_, data, copyFailure_);
}

void TStatementRunner::AwaitInput() {
    const pq::TLibPq& api = s_->Api();
    while (api.PQisBusy(Conn())) {
        if (cancel_ && CancelDue()) SendCancel();
        wait_.Wait(api.PQsocket(Conn()), false, kPollMilliseconds);
        if (!ReadInput()) return;  // PQgetResult reports the break
    }
}

void TStatementRunner::DrainCopyOut() {
    const pq::TLibPq& api = s_->Api();
    for (;;) {
        char* buffer = nullptr;
        const int got = api.PQgetCopyData(Conn(), &buffer, 1);
        if (buffer) api.PQfreemem(buffer);
        if (got > 0) continue;
        if (got < 0) return;  // the end, or an error that PQgetResult reports
        if (cancel_ && CancelDue()) SendCancel();
        wait_.Wait(api.PQsocket(Conn()), false, kPollMilliseconds);
        if (!api.PQconsumeInput(Conn())) return;
    }
}

// ---- cancel

bool TStatementRunner::CancelDue() const { return std::chrono::steady_clock::now() - lastCancel_ >= kCancelRepeat; }

void TStatementRunner::SendCancel() {
    lastCancel_ = std::chrono::steady_clock::now();
    // A refused request changes nothing: the statement goes on, and another is sent a
    // second later.
    pq::unique_pgcancel cancel(s_->Api().PQgetCancel(Conn()), pq::CancelDeleter{&s_->Api()});
    char reason[256];
    if (cancel) s_->Api().PQcancel(cancel.get(), reason, sizeof reason);
}

}  // namespace tarpelo::db
