#include "db/StatementRunner.h"

#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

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
// Results are read back after this many statements sent, so notices and progress follow
// the statements closely without a read attempt per statement.
constexpr unsigned kSendsPerRead = 32;
// Every wait is short, so a cancel asked for meanwhile is acted on promptly.
constexpr long kPollMicroseconds = 50 * 1000;
constexpr auto kCancelRepeat = std::chrono::seconds(1);
constexpr size_t kMaxCopyPiece = 1 << 20;
constexpr auto kHoldAtLeast = std::chrono::milliseconds(50);

// What the server is told when a COPY's data cannot be given; the outcome carries the
// message the user reads.
constexpr char kCopyCancelled[] = "cancelled";
constexpr char kCopyUnconvertible[] = "the data holds a character the client encoding cannot carry";
constexpr char kCopyWithoutData[] = "the script gives no data to this COPY";

const wchar_t kUnconfirmed[] =
    L"Comando não confirmado: a conexão com o servidor caiu antes da resposta, e ele não foi enviado de novo";

// Waits up to a poll interval for the socket to become readable (or writable, when asked).
void WaitSocket(int socket, bool writable) {
    if (socket < 0) return;
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_SET(static_cast<SOCKET>(socket), &readSet);
    if (writable) FD_SET(static_cast<SOCKET>(socket), &writeSet);
    timeval timeout{0, kPollMicroseconds};
    ::select(0, &readSet, writable ? &writeSet : nullptr, nullptr, &timeout);
}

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
                                   const std::atomic<bool>& cancel, bool pipelined)
    : c_(connection), events_(events), cancel_(cancel), pipelineWanted_(pipelined) {
    Hold();
}

TStatementRunner::~TStatementRunner() {
    quiet_ = true;
    try {
        Finish();
    } catch (...) {
        // Whatever state the session is in, a new one serves the next caller.
        c_.CloseLocked();
    }
    c_.noticeFailure_ = nullptr;
    if (lock_.owns_lock()) Release();
}

void TStatementRunner::Hold() {
    lock_ = std::unique_lock<std::mutex>(c_.lock_);
    heldSince_ = std::chrono::steady_clock::now();
    c_.heldBy_ = std::this_thread::get_id();
    c_.noticeSink_ = [this](const TPgDiagnostic& notice) {
        if (!quiet_) events_.OnNotice(notice);
    };
}

void TStatementRunner::Release() {
    c_.noticeSink_ = nullptr;
    c_.heldBy_ = std::thread::id();
    lock_.unlock();
}

void TStatementRunner::LetWaitersIn() {
    Drain();
    LeavePipeline();
    Release();
    // A waiter counts itself out only once it holds the lock. Waking it takes microseconds;
    // giving the processor away meanwhile could cost a whole time slice.
    const auto start = std::chrono::steady_clock::now();
    while (c_.HasWaiters())
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2)) std::this_thread::yield();
    Hold();
}

bool TStatementRunner::EnsureOpen() {
    if (c_.UsableLocked()) return true;
    pipelineOn_ = false;
    try {
        c_.OpenLocked();
    } catch (const EPgNativeException& e) {
        ReportLocalFailure(e.SqlState, e.Message());
        return false;
    }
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

void TStatementRunner::RethrowNoticeFailure() {
    if (c_.noticeFailure_) std::rethrow_exception(std::exchange(c_.noticeFailure_, nullptr));
}

TStatementOutcome TStatementRunner::OutcomeOf(TInFlight& statement) const {
    TStatementOutcome outcome;
    outcome.Ok = !statement.Failed;
    if (statement.Failed) {
        outcome.Cancelled = statement.Error.SqlState == L"57014" && cancel_;
        outcome.Error = std::move(statement.Error);
    }
    return outcome;
}

// ---- the pass's statements

void TStatementRunner::Run(std::string_view utf8, TKind kind) {
    // Handing the connection over costs two thread wake-ups (milliseconds under Wine): a
    // waiter gets it at the next statement once a while has passed since it last did.
    if (c_.HasWaiters() && std::chrono::steady_clock::now() - heldSince_ >= kHoldAtLeast) LetWaitersIn();
    if (kind == TKind::CopyFromStdin) copy_ = TCopy::Refused;  // until the server asks for the data
    if (cancel_) {
        Drain();
        TStatementOutcome cancelled;
        cancelled.Ok = false;
        cancelled.Cancelled = true;
        Report(cancelled);
    } else if (utf8.find('\0') != std::string_view::npos) {
        Drain();
        ReportLocalFailure(L"22021", L"O comando contém um caractere nulo");
    } else if (kind == TKind::Plain && pipelineWanted_) {
        Send(utf8);
    } else {
        Drain();
        LeavePipeline();
        RunAlone(utf8, kind);
    }
    RethrowNoticeFailure();
}

void TStatementRunner::Drain() {
    while (!inFlight_.empty()) Pump(true);
}

void TStatementRunner::Finish() {
    if (copy_ == TCopy::In) CopyEnd();
    copy_ = TCopy::None;
    Drain();
    LeavePipeline();
    RethrowNoticeFailure();
}

// ---- pipelined

bool TStatementRunner::EnterPipeline() {
    if (pipelineOn_) return true;
    const pq::TLibPq& api = Api();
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
    return true;
}

void TStatementRunner::LeavePipeline() {
    if (!pipelineOn_) return;
    pipelineOn_ = false;
    if (!Conn()) return;
    // With everything read back, leaving cannot fail; if it does, a new session is cleaner
    // than one in an unknown state.
    if (!Api().PQexitPipelineMode(Conn()) || Api().PQsetnonblocking(Conn(), 0) != 0) c_.CloseLocked();
}

void TStatementRunner::Send(std::string_view utf8) {
    // Room first: the oldest outcomes are read while the pipeline is full.
    while (!inFlight_.empty() && (inFlight_.size() >= InFlightLimit() || inFlightBytes_ + utf8.size() > kMaxInFlightBytes))
        Pump(true);
    if (inFlight_.empty() && !EnsureOpen()) return;
    std::string text;
    if (!ClientText(utf8, text)) return;
    if (!EnterPipeline()) {
        RunAlone(utf8, TKind::Plain);
        return;
    }
    inFlight_.push_back(TInFlight{text.size()});
    inFlightBytes_ += text.size();
    const pq::TLibPq& api = Api();
    if (!api.PQsendQueryParams(Conn(), text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !api.PQpipelineSync(Conn())) {
        // However much of it went out, it is never sent again.
        LoseConnection();
        return;
    }
    // Rows come one at a time, so a large result never sits whole in memory.
    if (inFlight_.size() == 1) api.PQsetSingleRowMode(Conn());
    if (++sendsSinceRead_ >= kSendsPerRead) {
        sendsSinceRead_ = 0;
        Pump(false);
    }
}

void TStatementRunner::Pump(bool wait) {
    const pq::TLibPq& api = Api();
    const int unsent = api.PQflush(Conn());
    if (unsent < 0) {
        LoseConnection();
        return;
    }
    if (wait) {
        ActOnCancel();
        WaitSocket(api.PQsocket(Conn()), unsent > 0);
    }
    if (!api.PQconsumeInput(Conn())) {
        LoseConnection();
        return;
    }
    CollectResults();
}

void TStatementRunner::CollectResults() {
    const pq::TLibPq& api = Api();
    while (!inFlight_.empty()) {
        if (api.PQstatus(Conn()) != pq::CONNECTION_OK) {
            LoseConnection();
            return;
        }
        if (api.PQisBusy(Conn())) return;
        pq::unique_pgresult result{api.PQgetResult(Conn()), pq::ResultDeleter{&api}};
        if (!result) inFlight_.front().QueryDone = true;
        else TakeResult(result.get());
    }
}

void TStatementRunner::TakeResult(const pq::PGresult* result) {
    const pq::TLibPq& api = Api();
    TInFlight& head = inFlight_.front();
    switch (api.PQresultStatus(result)) {
    case pq::PGRES_PIPELINE_SYNC:
        CompleteHead();
        break;
    case pq::PGRES_FATAL_ERROR:
    case pq::PGRES_BAD_RESPONSE:
        if (!head.Failed) {
            head.Failed = true;
            head.Error = c_.DiagnosticOf(result);
        }
        break;
    case pq::PGRES_PIPELINE_ABORTED:
        // Every statement has a Sync of its own, so an earlier failure never skips it; kept
        // for a server that does it anyway.
        if (!head.Failed) {
            head.Failed = true;
            head.Error.Severity = L"ERROR";
            head.Error.Message = head.Error.Report = L"Comando não executado: o anterior falhou";
        }
        break;
    case pq::PGRES_COPY_IN:
        api.PQputCopyEnd(Conn(), kCopyWithoutData);
        break;
    case pq::PGRES_COPY_OUT:
        DrainCopyOut();
        break;
    default:
        break;  // rows are dropped with their result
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
    inFlightBytes_ -= head.Bytes;
    // The pace counts only while the server had the next statement already: an idle gap is
    // the script's, not the server's.
    const auto now = std::chrono::steady_clock::now();
    if (lastCompletion_) {
        const double seconds = std::chrono::duration<double>(now - *lastCompletion_).count();
        secondsPerStatement_ += (seconds - secondsPerStatement_) / 8;
    }
    if (inFlight_.empty()) lastCompletion_.reset();
    else lastCompletion_ = now;
    c_.ReadSessionSettingsLocked();
    if (!inFlight_.empty()) Api().PQsetSingleRowMode(Conn());
    Report(OutcomeOf(head));
}

void TStatementRunner::LoseConnection() {
    const pq::TLibPq& api = Api();
    // The results that arrived before the break are still in the library's buffer: the
    // statements they confirm are done. Once the buffer is empty a broken connection
    // answers NULL for ever; a connection not known to be broken is not read, since that
    // could wait.
    if (api.PQstatus(Conn()) != pq::CONNECTION_OK) {
        int nulls = 0;
        for (size_t guard = 0; !inFlight_.empty() && nulls < 2 && guard < 4 * kMaxInFlight + 16; ++guard) {
            pq::unique_pgresult result{api.PQgetResult(Conn()), pq::ResultDeleter{&api}};
            if (!result) {
                ++nulls;
                inFlight_.front().QueryDone = true;
                continue;
            }
            nulls = 0;
            TakeResult(result.get());
        }
    }
    // The first statement not confirmed met the break; those behind it may or may not have
    // run, and are never sent again.
    std::vector<TStatementOutcome> outcomes;
    for (TInFlight& statement : inFlight_) {
        TStatementOutcome outcome;
        outcome.Ok = false;
        if (cancel_) {
            outcome.Cancelled = true;
        } else if (outcomes.empty()) {
            outcome.Error = statement.Failed ? std::move(statement.Error) : c_.ConnectionFailure(L"08006");
        } else {
            outcome.Error.Severity = L"ERROR";
            outcome.Error.SqlState = L"08006";
            outcome.Error.Message = outcome.Error.Report = kUnconfirmed;
        }
        outcomes.push_back(std::move(outcome));
    }
    inFlight_.clear();
    inFlightBytes_ = 0;
    pipelineOn_ = false;
    c_.CloseLocked();
    for (const TStatementOutcome& outcome : outcomes) Report(outcome);
}

void TStatementRunner::ActOnCancel() {
    if (!cancel_ || inFlight_.empty()) return;
    // A cancel request stops only the statement running; those queued behind it would still
    // run. Ending the session stops them all, as if they had never been sent.
    if (inFlight_.size() > 1 && !terminateTried_) {
        terminateTried_ = true;
        if (TerminateBackend()) return;
    }
    if (CancelDue()) SendCancel();
}

bool TStatementRunner::TerminateBackend() {
    const pq::TLibPq& api = Api();
    const int pid = api.PQbackendPID(Conn());
    try {
        pq::unique_pgconn other = c_.ConnectLocked();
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
    const pq::TLibPq& api = Api();
    alone_ = TInFlight{};
    lastCancel_ = {};
    if (!api.PQsendQuery(Conn(), text.c_str())) {
        alone_.Failed = true;
        alone_.Error = c_.ConnectionFailure(L"");
        Report(OutcomeOf(alone_));
        return;
    }
    api.PQsetSingleRowMode(Conn());
    ReadAloneResults(kind == TKind::CopyFromStdin, nullptr);
}

// Reads the statement's results up to its end, or up to the server's request for COPY
// data when the script has that data to give.
void TStatementRunner::ReadAloneResults(bool copyDataFollows, const wchar_t* untranslatable) {
    const pq::TLibPq& api = Api();
    for (;;) {
        AwaitInput();
        pq::unique_pgresult result{api.PQgetResult(Conn()), pq::ResultDeleter{&api}};
        if (!result) break;
        switch (api.PQresultStatus(result.get())) {
        case pq::PGRES_FATAL_ERROR:
        case pq::PGRES_BAD_RESPONSE:
            if (!alone_.Failed) {
                alone_.Failed = true;
                alone_.Error = c_.DiagnosticOf(result.get());
            }
            break;
        case pq::PGRES_COPY_IN:
            if (copyDataFollows) {
                copy_ = TCopy::In;
                return;  // the outcome comes with the data's end
            }
            api.PQputCopyEnd(Conn(), kCopyWithoutData);
            break;
        case pq::PGRES_COPY_OUT:
            DrainCopyOut();
            break;
        default:
            break;  // rows, one at a time, are dropped with their result
        }
    }
    if (!alone_.Failed && !c_.UsableLocked()) {
        alone_.Failed = true;
        alone_.Error = c_.ConnectionFailure(L"08006");
    }
    c_.ReadSessionSettingsLocked();
    TStatementOutcome outcome = OutcomeOf(alone_);
    // The COPY was ended for a character the client encoding cannot carry: that is its failure.
    if (!outcome.Ok && !outcome.Cancelled && untranslatable) {
        outcome.Error.SqlState = L"22P05";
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
        if (Api().PQputCopyData(Conn(), data.data() + at, piece) != 1) {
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
        if (!c_.ToClientText(std::exchange(copyHeld_, std::string()), fromAnsiFile_, rest, copyFailure_)) {
            EndCopy(kCopyUnconvertible, copyFailure_.c_str());
            return;
        }
        Api().PQputCopyData(Conn(), rest.data(), static_cast<int>(rest.size()));
    }
    EndCopy(nullptr, nullptr);
}

void TStatementRunner::EndCopy(const char* serverReason, const wchar_t* untranslatable) {
    copy_ = TCopy::Refused;  // whatever data still comes is dropped
    copyHeld_.clear();
    Api().PQputCopyEnd(Conn(), serverReason);
    ReadAloneResults(false, untranslatable);
}

// The statement's text in the session's client encoding; a character it cannot carry is the
// statement's failure, in its place among the outcomes.
bool TStatementRunner::ClientText(std::string_view utf8, std::string& text) {
    String failure;
    if (c_.ToClientText(utf8, fromAnsiFile_, text, failure)) return true;
    Drain();
    ReportLocalFailure(L"22P05", failure);
    return false;
}

bool TStatementRunner::CopyDataToClient(std::string_view utf8, std::string& data) {
    if (c_.clientEncoding_.IsUtf8()) {
        data.assign(utf8);
        return true;
    }
    // Converted whole characters at a time: a piece may end inside one.
    std::string text = std::exchange(copyHeld_, std::string());
    text.append(utf8);
    const size_t complete = CompleteUtf8Prefix(text);
    copyHeld_ = text.substr(complete);
    text.resize(complete);
    return c_.ToClientText(text, fromAnsiFile_, data, copyFailure_);
}

void TStatementRunner::AwaitInput() {
    const pq::TLibPq& api = Api();
    while (api.PQisBusy(Conn())) {
        if (cancel_ && CancelDue()) SendCancel();
        WaitSocket(api.PQsocket(Conn()), false);
        if (!api.PQconsumeInput(Conn())) return;  // PQgetResult reports the break
    }
}

void TStatementRunner::DrainCopyOut() {
    const pq::TLibPq& api = Api();
    for (;;) {
        char* buffer = nullptr;
        const int got = api.PQgetCopyData(Conn(), &buffer, 1);
        if (buffer) api.PQfreemem(buffer);
        if (got > 0) continue;
        if (got < 0) return;  // the end, or an error that PQgetResult reports
        if (cancel_ && CancelDue()) SendCancel();
        WaitSocket(api.PQsocket(Conn()), false);
        if (!api.PQconsumeInput(Conn())) return;
    }
}

// ---- cancel

bool TStatementRunner::CancelDue() const { return std::chrono::steady_clock::now() - lastCancel_ >= kCancelRepeat; }

void TStatementRunner::SendCancel() {
    lastCancel_ = std::chrono::steady_clock::now();
    // A refused request changes nothing: the statement goes on, and another is sent a
    // second later.
    pq::unique_pgcancel cancel(Api().PQgetCancel(Conn()), pq::CancelDeleter{&Api()});
    char reason[256];
    if (cancel) Api().PQcancel(cancel.get(), reason, sizeof reason);
}

}  // namespace tarpelo::db
