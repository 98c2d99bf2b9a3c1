// Runs the statements of a script pass on the connection and reports each one's outcome in
// the order they were handed over, with the notices sent meanwhile.
//
// Pipelined, each statement is queued as soon as it is split (an extended-protocol query with
// its own Sync, so each one is its own transaction exactly as when sent alone), with a bound
// on the statements and bytes in flight. The queue reaches the socket in batches (every few
// dozen statements, or when the pipeline is full), not a write per statement. A full
// pipeline is read back after the time the server needs for a quarter of it, every result
// received at once, so no wake-up is made per statement. What came is always read before
// more is written, so a server's last results and its FATAL word are handled before a write
// can meet the session it ended.
// COPY runs with the pipeline drained, since libpq takes no COPY inside one. Sequential,
// one statement at a time, as psql runs a script. Without pipeline mode in the client
// library, or when the server refuses it, the pass runs sequentially.
//
// The runner holds the connection's lock for its lifetime and lets waiting callers in
// between statements now and then, with nothing in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/Connection.h"
#include "db/PassPolicy.h"
#include "db/SendBatch.h"
#include "db/SocketWait.h"

namespace tarpelo::db {


// What a broken session did to a statement.
enum class TLoss {
    None,
    MetTheBreak,  // the statement running when the session broke (its error says how)
    Unknown,      // on its way when the session broke without a word: it may have run
    NotRun,       // known never to have run, and not sent again
};

// How one statement ended.
struct TStatementOutcome {
    bool Ok = true;
    bool Cancelled = false;   // ended by the cancel asked for, or never sent because of it
    bool RolledBack = false;  // its command tag was ROLLBACK (a COMMIT of a failed transaction)
    // Its result had come before the cancel was asked for, though it is read after.
    bool BeforeCancel = false;
    TLoss Loss = TLoss::None;
    // MetTheBreak: how many statements right behind it may have run too (their outcomes follow,
    // as Unknown): the break came without the server's word.
    size_t UnknownBehind = 0;
    // Pipelined, known only when nothing was queued behind the statement.
    TTransaction Transaction = TTransaction::Unknown;
    TPgDiagnostic Error;
};

class IStatementEvents {
public:
    virtual ~IStatementEvents() = default;
    // A notice of the oldest statement whose outcome is not reported yet.
    virtual void OnNotice(const TPgDiagnostic& notice) = 0;
    // The outcome of the oldest statement not reported yet.
    virtual void OnOutcome(const TStatementOutcome& outcome) = 0;
    // A session was lost with the statement `behind` places after the oldest one not
    // reported yet never run on it (the server ended the session before it, or it was still
    // waiting to be sent). True: it is sent on a new session; false: it is reported NotRun.
    // Asked in statement order, and always before that statement or any later one is sent.
    virtual bool ResendAfterLoss(size_t behind) = 0;
    // The server ended the session while nothing was on its way (its FATAL word came between
    // statements): whatever the session held, an open transaction block or its settings, is
    // gone. Told before the statements not reported yet are asked about.
    virtual void OnSessionEnded() = 0;
    // A new session replaced one that broke; reason: how the old one ended.
    virtual void OnReconnected(const String& reason) = 0;
};

class TStatementRunner {
public:
    enum class TKind {
        Plain,
        Alone,          // runs with the pipeline drained, as a simple query (COPY, for one)
        CopyFromStdin,  // likewise; its inline data follows through CopyData and CopyEnd
    };

    // cancelSignal: an event signalled when cancel becomes true.
    TStatementRunner(TFDConnection& connection, IStatementEvents& events, const std::atomic<bool>& cancel,
                     HANDLE cancelSignal, bool pipelined);
    // Outcomes not reported by then are dropped; a transaction left open is rolled back; the
    // connection is left ready for the next caller, or closed when that cannot be done.
    ~TStatementRunner();
    TStatementRunner(const TStatementRunner&) = delete;
    TStatementRunner& operator=(const TStatementRunner&) = delete;

    // Hands over one statement of UTF-8 text. Earlier outcomes may be reported meanwhile.
    void Run(std::string_view utf8, TKind kind);
    // The inline data of the CopyFromStdin statement just run, in pieces of any size, and its
    // end: at the "\." line, or at the end of the script, which ends the data as psql ends
    // it (the rows load). Data of a COPY the server refused is dropped.
    void CopyData(std::string_view utf8);
    void CopyEnd();
    // After Run of a CopyFromStdin statement: the server is waiting for its data (false: the
    // COPY was refused, or failed before that).
    bool AwaitingCopyData() const { return copy_ == TCopy::In; }
    // The text handed over was read from a file in the ANSI code page: under a client encoding
    // other than UTF8 it goes back to those bytes (see db/ClientText.h).
    void SetTextFromAnsiFile(bool on) { fromAnsiFile_ = on; }
    // Reports every outstanding outcome.
    void Drain();
    // Drains and hands the connection back as a single statement leaves it.
    void Finish();
    // After Finish: rolls back a transaction block the statements left open or failed; true
    // when there was one.
    bool RollBackOpenTransaction();
    // After RollBackOpenTransaction: the session's settings, role, temporary tables, prepared
    // statements and cursors back as a new session has them (the run's lock stays).
    void ResetSession();

    // The session's standard_conforming_strings as the server last reported it.
    bool StandardConformingStrings() const { return s_->StandardConformingStrings(); }
    // Whether statements went through the pipeline so far.
    bool Pipelined() const { return pipelineUsed_; }

private:
    struct TInFlight {
        std::string Text;  // as sent, kept until its outcome is known in case it is sent again
        bool QueryDone = false;  // its results ended; the Sync's result comes next
        bool Failed = false;
        bool Fatal = false;  // the server ended the session while answering it
        bool RolledBack = false;
        bool Skipped = false;  // never sent again after a broken session: reported NotRun in turn
        // The number of sessions lost when the pass last decided it should be sent: one lost
        // since asks again before it goes out.
        unsigned DecidedAt = 0;
        TPgDiagnostic Error;
    };
    // What one result means for the statement it belongs to.
    enum class TStep { More, Synced, CopyDataWanted };

    pq::PGconn* Conn() const { return s_->Conn(); }
    void LetWaitersIn();
    bool EnsureOpen();
    void Report(const TStatementOutcome& outcome);
    void ReportLocalFailure(const String& sqlState, const String& message);
    TStep TakeResult(TInFlight& statement, const pq::PGresult* result, bool copyDataFollows);
    TTransaction TransactionNow() const;
    void DropNotifications();

    // Pipelined.
    bool EnterPipeline();
    void LeavePipeline();
    void Send(std::string_view utf8);
    void SendText(std::string text);
    void SendQueued();
    bool StillWanted(TInFlight& statement, size_t behind);
    void EndSessionIfEndedByServer();
    void ReportSkipped();
    void ForgetPipeline();
    void MakeRoom(size_t bytes);
    double PauseFor(size_t statements) const;
    void Pause(double seconds);
    bool ReadInput();
    void Pump(bool wait);
    void CollectResults();
    void CollectAvailable();
    void MeasurePace(size_t completed);
    void CompleteHead();
    size_t InFlightLimit() const;
    void LoseConnection();
    void ActOnCancel();
    bool TerminateBackend();

    // Sequential.
    void RunAlone(std::string_view utf8, TKind kind);
    void ReadAloneResults(bool copyDataFollows, const wchar_t* untranslatable);
    void EndCopy(const char* serverReason, const wchar_t* untranslatable);
    void AwaitInput();
    void DrainCopyOut();
    bool ClientText(std::string_view utf8, std::string& text);
    bool CopyDataToClient(std::string_view utf8, std::string& data);

    void SendCancel();
    bool CancelDue() const;
    TStatementOutcome OutcomeOf(TInFlight& statement) const;

    IStatementEvents& events_;
    const std::atomic<bool>& cancel_;
    HANDLE cancelSignal_;
    bool cancelAskedAtRead_ = false;  // see ReadInput and Pause
    bool quiet_ = false;  // while unwinding: outcomes are no longer reported
    std::unique_ptr<IHeldSession> s_;
    std::chrono::steady_clock::time_point heldSince_{};

    bool pipelineWanted_;
    bool pipelineOn_ = false;  // the connection is in pipeline mode
    bool pipelineUsed_ = false;
    std::deque<TInFlight> inFlight_;
    size_t inFlightBytes_ = 0;
    // Statements waiting to go out, in script order: those of a session that ended with a
    // FATAL error, to be sent again (or reported NotRun) in their turn, and the one being
    // handed over behind them.
    std::deque<TInFlight> outbox_;
    unsigned losses_ = 0;  // sessions lost so far
    TSocketWait wait_;
    std::optional<TSendBatch> batch_;  // what libpq wrote for the pipeline, not sent yet
    unsigned sendsSinceRead_ = 0;
    size_t completed_ = 0;  // statements whose outcome came back through the pipeline
    std::chrono::steady_clock::time_point lastSend_{};
    // The server's pace, measured while it had work queued; it starts slow so that the
    // first statements of a pass do not fill the pipeline before it is known.
    double secondsPerStatement_ = 0.05 / 16;
    std::optional<std::chrono::steady_clock::time_point> busySince_;  // see MeasurePace
    bool paceKnown_ = false;  // measured at least once
    bool terminateTried_ = false;
    bool terminated_ = false;
    // The server's FATAL word that came while nothing ran: the session is ending.
    std::optional<TPgDiagnostic> endedBy_;

    TInFlight alone_;  // the statement running sequentially
    enum class TCopy { None, In, Refused } copy_ = TCopy::None;
    std::string copyHeld_;  // an incomplete UTF-8 sequence at the end of a data piece
    String copyFailure_;    // why the data could not be given
    bool fromAnsiFile_ = false;

    std::chrono::steady_clock::time_point lastCancel_{};
};

}  // namespace tarpelo::db
