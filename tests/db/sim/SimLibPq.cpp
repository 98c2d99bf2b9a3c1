// A client library named like libpq whose server is a model in memory: sessions, auto-commit
// and transaction blocks, SET, COPY FROM STDIN, notices, the run's advisory lock,
// pg_terminate_backend, cancel, and
// faults struck where the run's plan says (a FATAL word delivered or lost, a reset before or
// after a statement ran, a read that gets only part of what came, a lock taken by another run
// while a session is gone). Its entry points behave as libpq's do for the calls the program
// makes, pipeline mode included, so the program's own connection, runner and pass run on it
// unchanged. Single-threaded, as the pass is.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "db/sim/SimControl.h"

#define SIM_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr int CONNECTION_OK = 0, CONNECTION_BAD = 1;
constexpr int PGRES_COMMAND_OK = 1, PGRES_TUPLES_OK = 2, PGRES_COPY_IN = 4, PGRES_FATAL_ERROR = 7, PGRES_PIPELINE_SYNC = 10;
constexpr int PQTRANS_IDLE = 0, PQTRANS_ACTIVE = 1, PQTRANS_INTRANS = 2, PQTRANS_INERROR = 3, PQTRANS_UNKNOWN = 4;

using NoticeReceiver = void (*)(void* arg, const void* res);

// What comes over the wire, in order: results, the end of a query's results, a pipeline's
// sync, the FATAL word of a session that ends while idle, a notice, and the end of the
// connection.
enum class TWire { Result, QueryEnd, Sync, IdleFatal, Notice, Eof };

struct Result {
    TWire Wire = TWire::Result;
    int Status = PGRES_COMMAND_OK;
    std::string Severity, SqlState, Message, Report, Tag;
    std::vector<std::string> Values;  // one column, a row each
    int Transaction = PQTRANS_IDLE;   // at a QueryEnd or Sync: the session's state then
};

struct Session {
    int Pid = 0;
    bool Alive = true;
    bool InBlock = false, Failed = false;
    int BlockLine = 0, SetLine = 0, BlockSetLine = 0;
    int Transaction = 0;  // the open block's transaction id
    int Locks = 0;
    bool CancelAsked = false;
    bool EndWhenIdle = false;  // a FATAL is due once nothing is queued
};

struct Item {
    std::string Text;
    bool Sync = false;
    bool Script = false;  // sent by the pass (not by PQexec)
};

struct Conn {
    int Pid = 0;
    bool Bad = false;
    bool Pipeline = false;
    bool EofQueued = false;  // the server closed: nothing it sends after that
    std::string Error;
    std::deque<Item> Queue;                     // sent, not worked through by the server
    std::deque<std::unique_ptr<Result>> Wire;   // sent by the server, not read
    std::deque<std::unique_ptr<Result>> Read;   // read, not taken by PQgetResult
    int Awaited = 0;       // queries and syncs whose end the client has not taken yet
    int Transaction = PQTRANS_IDLE;
    bool BrokenReported = false;  // the library's "server closed" error was given for the break
    NoticeReceiver Receiver = nullptr;
    void* ReceiverArg = nullptr;
    // COPY FROM STDIN under way: its statement's execution, and the data given so far.
    bool CopyIn = false;
    size_t CopyExecution = 0;
    std::string CopyData;
};

struct Server {
    TSimPlan Plan;
    std::mt19937_64 Random;
    std::map<int, Session> Sessions;
    std::vector<TSimExecution> Executions;
    std::vector<int> ExecutionTransaction;  // per execution: its transaction id
    std::set<int> Committed;
    int NextPid = 1000, NextTransaction = 1;
    int LockHolder = 0;        // the session holding the run's lock, 0 none
    bool OtherHolds = false;   // another run took it
    int ScriptStatements = 0;  // script statements the server came to
    std::set<Conn*> Conns;

    bool Chance(int perMille) { return perMille > 0 && static_cast<int>(Random() % 1000) < perMille; }
};

Server g;

int LineOf(const std::string& text) {
    size_t at = text.find("/* ");
    if (at != std::string::npos) return std::atoi(text.c_str() + at + 3);
    at = text.find("values (");
    if (at != std::string::npos) return std::atoi(text.c_str() + at + 8);
    return 0;
}

bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }
bool Starts(const std::string& text, const char* what) { return text.compare(0, std::strlen(what), what) == 0; }

std::unique_ptr<Result> Wire(TWire wire, int transaction) {
    auto r = std::make_unique<Result>();
    r->Wire = wire;
    r->Status = wire == TWire::Sync ? PGRES_PIPELINE_SYNC : PGRES_COMMAND_OK;
    r->Transaction = transaction;
    return r;
}

std::unique_ptr<Result> Error(const char* severity, const char* sqlState, const std::string& message) {
    auto r = std::make_unique<Result>();
    r->Status = PGRES_FATAL_ERROR;
    r->Severity = severity;
    r->SqlState = sqlState;
    r->Message = message;
    r->Report = std::string(severity) + ":  " + message + "\n";
    return r;
}

std::unique_ptr<Result> Ok(const char* tag) {
    auto r = std::make_unique<Result>();
    r->Tag = tag;
    return r;
}

std::unique_ptr<Result> Row(const std::string& value) {
    auto r = std::make_unique<Result>();
    r->Status = PGRES_TUPLES_OK;
    r->Tag = "SELECT 1";
    r->Values.push_back(value);
    return r;
}

int StateOf(const Session& s) { return !s.InBlock ? PQTRANS_IDLE : s.Failed ? PQTRANS_INERROR : PQTRANS_INTRANS; }

void RollBack(Session& s) {
    s.InBlock = s.Failed = false;
    s.Transaction = 0;
    s.SetLine = s.BlockSetLine;
}

// The server ends the session: its block is undone, its lock let go (and perhaps taken by
// another run meanwhile), whatever was queued never runs.
void EndSession(Conn& c, bool dropUnread) {
    Session& s = g.Sessions[c.Pid];
    if (!s.Alive) return;
    s.Alive = false;
    RollBack(s);
    if (g.LockHolder == c.Pid) {
        g.LockHolder = 0;
        if (g.Chance(g.Plan.LockTakenByOther)) g.OtherHolds = true;
    }
    c.Queue.clear();
    if (dropUnread) c.Wire.clear();
    c.Wire.push_back(Wire(TWire::Eof, PQTRANS_UNKNOWN));
    c.EofQueued = true;
}

Conn* ConnOfPid(int pid) {
    for (Conn* c : g.Conns)
        if (c->Pid == pid) return c;
    return nullptr;
}

void Terminate(Conn& c) {
    auto fatal = Error("FATAL", "57P01", "terminating connection due to administrator command");
    if (c.Queue.empty()) {
        fatal->Wire = TWire::IdleFatal;
        c.Wire.push_back(std::move(fatal));
    } else {
        // It answers the statement that was to run next.
        c.Wire.push_back(std::move(fatal));
        if (!c.Queue.front().Sync) c.Queue.pop_front();
    }
    EndSession(c, false);
}

TSimExecution& Log(const Session& s, int line, int kind) {
    TSimExecution& e = g.Executions.emplace_back();
    e.Line = line;
    e.Session = s.Pid;
    e.Kind = kind;
    e.InBlock = s.InBlock;
    e.BlockLine = s.BlockLine;
    e.SetLine = s.SetLine;
    e.LockHeld = g.LockHolder == s.Pid;
    g.ExecutionTransaction.push_back(s.InBlock ? s.Transaction : 0);
    return e;
}

// Runs one script statement; its result, or null when the session ended instead.
std::unique_ptr<Result> RunScript(Conn& c, const std::string& text) {
    Session& s = g.Sessions[c.Pid];
    const int line = LineOf(text);
    const bool cancelled = std::exchange(s.CancelAsked, false);
    const int kind = Has(text, "pg_terminate_backend") ? kSimTerminate
                   : Starts(text, "insert")            ? kSimInsert
                   : Starts(text, "copy")              ? kSimCopy
                   : Starts(text, "begin")             ? kSimBegin
                   : Starts(text, "commit")            ? kSimCommit
                   : Starts(text, "set ")              ? kSimSet
                                                       : kSimOther;
    TSimExecution& e = Log(s, line, kind);
    auto fail = [&](const char* state, const std::string& message) {
        std::memcpy(e.SqlState, state, 5);
        if (s.InBlock) s.Failed = true;
        return Error("ERROR", state, message);
    };
    if (cancelled) return fail("57014", "canceling statement due to user request");
    if (s.Failed && kind != kSimCommit)
        return fail("25P02", "current transaction is aborted, commands ignored until end of transaction block");
    std::unique_ptr<Result> result;
    switch (kind) {
    case kSimTerminate:
        e.Ok = 1;
        Terminate(c);
        return nullptr;
    case kSimInsert:
        if (Has(text, "'falha'")) return fail("23505", "duplicate key value violates unique constraint \"t_pkey\"");
        if (Has(text, "'aviso'")) {
            // Sent ahead of the statement's result, as the server sends a NOTICE.
            auto notice = Error("NOTICE", "00000", "aviso " + std::to_string(line));
            notice->Wire = TWire::Notice;
            c.Wire.push_back(std::move(notice));
        }
        result = Ok("INSERT 0 1");
        break;
    case kSimCopy:
        // The outcome comes with the data's end (PQputCopyEnd).
        c.CopyIn = true;
        c.CopyExecution = g.Executions.size() - 1;
        c.CopyData.clear();
        result = std::make_unique<Result>();
        result->Status = PGRES_COPY_IN;
        return result;
    case kSimBegin:
        if (!s.InBlock) {
            s.InBlock = true;
            s.BlockLine = line;
            s.BlockSetLine = s.SetLine;
            s.Transaction = g.NextTransaction++;
        }
        result = Ok("BEGIN");
        break;
    case kSimCommit:
        if (s.InBlock && !s.Failed) g.Committed.insert(s.Transaction);
        result = Ok(s.Failed ? "ROLLBACK" : "COMMIT");
        if (s.Failed) RollBack(s);
        s.InBlock = s.Failed = false;
        s.Transaction = 0;
        break;
    case kSimSet:
        s.SetLine = line;
        result = Ok("SET");
        break;
    default:
        result = Ok("SELECT 1");
        break;
    }
    e.Ok = 1;
    return result;
}

void Commit(size_t execution) {
    // Outside a block each statement is its own transaction.
    if (g.ExecutionTransaction[execution] == 0 && g.Executions[execution].Ok) g.Committed.insert(-static_cast<int>(execution) - 1);
}

// The server works through one queued item.
void WorkOne(Conn& c) {
    Item item = std::move(c.Queue.front());
    c.Queue.pop_front();
    Session& s = g.Sessions[c.Pid];
    if (item.Sync) {
        c.Wire.push_back(Wire(TWire::Sync, StateOf(s)));
        return;
    }
    int fault = kSimNoFault;
    if (item.Script) {
        ++g.ScriptStatements;
        for (int i = 0; i < kSimMaxFaults; ++i)
            if (g.Plan.FaultAt[i] == g.ScriptStatements) fault = g.Plan.FaultKind[i];
    }
    if (fault == kSimFatalAtStatement) {
        c.Wire.push_back(Error("FATAL", "57P01", "terminating connection due to administrator command"));
        EndSession(c, false);
        return;
    }
    if (fault == kSimResetBeforeRun) {
        EndSession(c, g.Chance(g.Plan.DropUnread));
        return;
    }
    std::unique_ptr<Result> result = item.Script ? RunScript(c, item.Text) : Ok("SET");
    if (!result) return;  // the statement ended its own session
    if (result->Status == PGRES_COPY_IN) {
        c.Wire.push_back(std::move(result));  // the rest comes at the data's end
        return;
    }
    if (item.Script && !g.Executions.empty() && g.Sessions[c.Pid].Alive) Commit(g.Executions.size() - 1);
    if (fault == kSimResetAfterRun) {
        EndSession(c, g.Chance(g.Plan.DropUnread));
        return;
    }
    c.Wire.push_back(std::move(result));
    c.Wire.push_back(Wire(TWire::QueryEnd, StateOf(g.Sessions[c.Pid])));
    if (fault == kSimFatalWhileIdle) g.Sessions[c.Pid].EndWhenIdle = true;
}

// The server works through its queue: all of it, or (lagging) part of it.
void Work(Conn& c, bool all) {
    Session& s = g.Sessions[c.Pid];
    size_t n = c.Queue.size();
    if (!all && n > 1 && g.Chance(g.Plan.ServerLag)) n = 1 + g.Random() % n;
    for (size_t i = 0; i < n && !c.Queue.empty() && s.Alive; ++i) WorkOne(c);
    if (s.Alive && s.EndWhenIdle && c.Queue.empty()) Terminate(c);
}

// What the library parses of its buffer without being asked for a result: the server's FATAL
// word of a session that ended while idle goes to the notice receiver, as libpq hands it.
void Parse(Conn& c) {
    while (!c.Read.empty() && (c.Read.front()->Wire == TWire::Notice ||
                               (c.Read.front()->Wire == TWire::IdleFatal && c.Awaited == 0))) {
        if (c.Receiver) c.Receiver(c.ReceiverArg, c.Read.front().get());
        c.Read.pop_front();
    }
}

// A read: what came over the wire (all of it, or part) reaches the library's buffer.
int Consume(Conn& c) {
    if (c.Bad) return 0;
    Work(c, false);
    size_t n = c.Wire.size();
    if (n > 1 && g.Chance(g.Plan.PartialRead)) n = 1 + g.Random() % n;
    int ok = 1;
    for (size_t i = 0; i < n; ++i) {
        std::unique_ptr<Result> r = std::move(c.Wire.front());
        c.Wire.pop_front();
        if (r->Wire == TWire::Eof) {
            c.Bad = true;
            c.Error = "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n\tbefore or while processing the request.\n";
            ok = 0;
            break;
        }
        c.Read.push_back(std::move(r));
    }
    Parse(c);
    return ok;
}

Result* Take(Conn& c) {
    for (;;) {
        Parse(c);
        if (!c.Read.empty()) {
            std::unique_ptr<Result> r = std::move(c.Read.front());
            c.Read.pop_front();
            if (r->Wire == TWire::QueryEnd) {
                --c.Awaited;
                c.Transaction = r->Transaction;
                return nullptr;
            }
            if (r->Wire == TWire::Sync) {
                --c.Awaited;
                c.Transaction = r->Transaction;
            }
            // The server's FATAL word with a statement awaited answers that statement.
            if (r->Wire == TWire::IdleFatal) r->Wire = TWire::Result;
            return r.release();
        }
        if (c.Awaited == 0) return nullptr;
        if (c.Bad) {
            if (c.BrokenReported) return nullptr;
            c.BrokenReported = true;
            auto r = std::make_unique<Result>();
            r->Status = PGRES_FATAL_ERROR;
            r->Report = r->Message = c.Error;
            return r.release();
        }
        // libpq would wait here for the server.
        Work(c, true);
        Consume(c);
    }
}

void Send(Conn& c, const char* text, bool script) {
    c.Queue.push_back({text, false, script});
    ++c.Awaited;
}

bool Busy(Conn& c) {
    Parse(c);
    return c.Read.empty() && c.Awaited > 0 && !c.Bad;
}

}  // namespace

// ---- the harness's controls

SIM_EXPORT void SimStart(const TSimPlan* plan) {
    g.Plan = *plan;
    g.Random.seed(plan->Seed);
    g.Sessions.clear();
    g.Executions.clear();
    g.ExecutionTransaction.clear();
    g.Committed.clear();
    g.LockHolder = 0;
    g.OtherHolds = false;
    g.ScriptStatements = 0;
}

SIM_EXPORT int SimExecutions(TSimExecution* out, int max) {
    const int n = static_cast<int>(g.Executions.size());
    for (int i = 0; i < n && i < max; ++i) {
        out[i] = g.Executions[i];
        const int transaction = g.ExecutionTransaction[i];
        out[i].Committed = out[i].Ok && g.Committed.count(transaction ? transaction : -i - 1) ? 1 : 0;
    }
    return n;
}

// ---- the client library

SIM_EXPORT void* PQconnectdbParams(const char* const*, const char* const*, int) {
    auto* c = new Conn();
    g.Conns.insert(c);
    // The run's first session is never refused: the faults are the ones met on the way.
    if (!g.Sessions.empty() && g.Chance(g.Plan.RefuseConnect)) {
        c->Bad = true;
        c->Error = "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n";
        return c;
    }
    c->Pid = g.NextPid++;
    g.Sessions[c->Pid].Pid = c->Pid;
    return c;
}

SIM_EXPORT int PQstatus(const void* conn) { return static_cast<const Conn*>(conn)->Bad ? CONNECTION_BAD : CONNECTION_OK; }
SIM_EXPORT char* PQerrorMessage(const void* conn) {
    return conn ? const_cast<char*>(static_cast<const Conn*>(conn)->Error.c_str()) : const_cast<char*>("");
}

SIM_EXPORT void PQfinish(void* conn) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Pid && g.Sessions[c->Pid].Alive) {
        Session& s = g.Sessions[c->Pid];
        s.Alive = false;
        RollBack(s);
        if (g.LockHolder == c->Pid) g.LockHolder = 0;
    }
    g.Conns.erase(c);
    delete c;
}

SIM_EXPORT const char* PQparameterStatus(const void*, const char* name) {
    if (std::strcmp(name, "client_encoding") == 0 || std::strcmp(name, "server_encoding") == 0) return "UTF8";
    if (std::strcmp(name, "standard_conforming_strings") == 0) return "on";
    return nullptr;
}

SIM_EXPORT int PQsendQuery(void* conn, const char* query) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Bad) return 0;
    Send(*c, query, true);
    return 1;
}

SIM_EXPORT int PQsendQueryParams(void* conn, const char* command, int nParams, const unsigned*, const char* const*,
                                 const int*, const int*, int) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Bad) return 0;
    Send(*c, command, nParams == 0);
    return 1;
}

SIM_EXPORT int PQpipelineSync(void* conn) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Bad) return 0;
    c->Queue.push_back({std::string(), true, false});
    ++c->Awaited;
    return 1;
}

SIM_EXPORT int PQenterPipelineMode(void* conn) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Bad || c->Awaited) return 0;
    c->Pipeline = true;
    return 1;
}

SIM_EXPORT int PQexitPipelineMode(void* conn) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Awaited) return 0;
    c->Pipeline = false;
    return 1;
}

SIM_EXPORT int PQsetSingleRowMode(void*) { return 1; }
SIM_EXPORT int PQsetnonblocking(void*, int) { return 0; }
SIM_EXPORT int PQflush(void* conn) { return static_cast<Conn*>(conn)->Bad && !static_cast<Conn*>(conn)->Queue.empty() ? -1 : 0; }
SIM_EXPORT int PQconsumeInput(void* conn) { return Consume(*static_cast<Conn*>(conn)); }
SIM_EXPORT int PQisBusy(void* conn) { return Busy(*static_cast<Conn*>(conn)); }
SIM_EXPORT void* PQgetResult(void* conn) { return Take(*static_cast<Conn*>(conn)); }
SIM_EXPORT int PQsocket(const void*) { return -1; }

SIM_EXPORT int PQtransactionStatus(const void* conn) {
    const auto* c = static_cast<const Conn*>(conn);
    if (c->Bad) return PQTRANS_UNKNOWN;
    return c->Awaited ? PQTRANS_ACTIVE : c->Transaction;
}

// The program's own statements: the lock, a terminate from its second session, the session's
// reset and a ROLLBACK.
SIM_EXPORT void* PQexec(void* conn, const char* query) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Bad) {
        auto r = Error("ERROR", "08006", c->Error);
        r->Severity.clear();
        r->SqlState.clear();
        return r.release();
    }
    Work(*c, true);
    Session& s = g.Sessions[c->Pid];
    const std::string text = query;
    std::unique_ptr<Result> result;
    if (Has(text, "pg_try_advisory_lock(")) {
        const bool taken = !g.OtherHolds && (g.LockHolder == 0 || g.LockHolder == c->Pid);
        if (taken) {
            g.LockHolder = c->Pid;
            ++s.Locks;
        }
        result = Row(taken ? "t" : "f");
    } else if (Has(text, "pg_advisory_unlock(")) {
        const bool held = g.LockHolder == c->Pid;
        if (held && --s.Locks <= 0) g.LockHolder = 0;
        result = Row(held ? "t" : "f");
    } else if (Has(text, "pg_terminate_backend(")) {
        const int pid = std::atoi(text.c_str() + text.find('(') + 1);
        Conn* victim = ConnOfPid(pid);
        const bool done = victim && g.Sessions[pid].Alive;
        if (done) Terminate(*victim);
        result = Row(done ? "t" : "f");
    } else if (Has(text, "pg_locks")) {
        result = Row("Tarpelo em 10.0.0.9");
    } else if (text == "ROLLBACK") {
        RollBack(s);
        result = Ok("ROLLBACK");
    } else if (Starts(text, "select")) {
        result = Row("1");
    } else {
        result = Ok("SET");
    }
    c->Transaction = StateOf(s);
    return result.release();
}

SIM_EXPORT int PQresultStatus(const void* res) { return res ? static_cast<const Result*>(res)->Status : PGRES_FATAL_ERROR; }
SIM_EXPORT char* PQresultErrorMessage(const void* res) { return const_cast<char*>(static_cast<const Result*>(res)->Report.c_str()); }

SIM_EXPORT char* PQresultErrorField(const void* res, int field) {
    const auto* r = static_cast<const Result*>(res);
    const std::string* value = field == 'S' || field == 'V' ? &r->Severity
                             : field == 'C'                 ? &r->SqlState
                             : field == 'M'                 ? &r->Message
                                                            : nullptr;
    return value && !value->empty() ? const_cast<char*>(value->c_str()) : nullptr;
}

SIM_EXPORT void PQclear(void* res) { delete static_cast<Result*>(res); }
SIM_EXPORT int PQntuples(const void* res) { return static_cast<int>(static_cast<const Result*>(res)->Values.size()); }
SIM_EXPORT int PQnfields(const void* res) { return static_cast<const Result*>(res)->Values.empty() ? 0 : 1; }
SIM_EXPORT char* PQfname(const void*, int) { return const_cast<char*>("value"); }
SIM_EXPORT char* PQgetvalue(const void* res, int row, int) {
    return const_cast<char*>(static_cast<const Result*>(res)->Values[row].c_str());
}
SIM_EXPORT int PQgetisnull(const void*, int, int) { return 0; }
SIM_EXPORT char* PQcmdStatus(void* res) { return const_cast<char*>(static_cast<Result*>(res)->Tag.c_str()); }

SIM_EXPORT int PQputCopyData(void* conn, const char* buffer, int nbytes) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Bad) return -1;
    if (c->CopyIn) c->CopyData.append(buffer, static_cast<size_t>(nbytes));
    return 1;
}

// The data's end: its rows go in with the COPY, in its transaction, or none does.
SIM_EXPORT int PQputCopyEnd(void* conn, const char* errorMessage) {
    auto* c = static_cast<Conn*>(conn);
    if (c->Bad) return -1;
    if (!c->CopyIn || !g.Sessions[c->Pid].Alive) return 1;
    c->CopyIn = false;
    Session& s = g.Sessions[c->Pid];
    std::unique_ptr<Result> result;
    if (errorMessage) {
        std::memcpy(g.Executions[c->CopyExecution].SqlState, "57014", 5);
        if (s.InBlock) s.Failed = true;
        result = Error("ERROR", "57014", std::string("COPY from stdin failed: ") + errorMessage);
    } else {
        g.Executions[c->CopyExecution].Ok = 1;
        Commit(c->CopyExecution);
        const int copyTransaction = g.ExecutionTransaction[c->CopyExecution];
        const int own = -static_cast<int>(c->CopyExecution) - 1;
        for (size_t at = 0; at < c->CopyData.size();) {
            const size_t end = c->CopyData.find('\n', at);
            const int row = std::atoi(c->CopyData.c_str() + at);
            TSimExecution& e = Log(s, row, kSimCopyRow);
            e.Ok = 1;
            // Outside a block the rows share the COPY's own transaction.
            g.ExecutionTransaction.back() = copyTransaction ? copyTransaction : own;
            at = end == std::string::npos ? c->CopyData.size() : end + 1;
        }
        result = Ok("COPY");
    }
    c->Wire.push_back(std::move(result));
    c->Wire.push_back(Wire(TWire::QueryEnd, StateOf(s)));
    return 1;
}
SIM_EXPORT int PQgetCopyData(void*, char**, int) { return -1; }
SIM_EXPORT void PQfreemem(void* p) { std::free(p); }
SIM_EXPORT void* PQnotifies(void*) { return nullptr; }

SIM_EXPORT int PQbackendPID(const void* conn) { return static_cast<const Conn*>(conn)->Pid; }

SIM_EXPORT NoticeReceiver PQsetNoticeReceiver(void* conn, NoticeReceiver proc, void* arg) {
    auto* c = static_cast<Conn*>(conn);
    NoticeReceiver old = c->Receiver;
    c->Receiver = proc;
    c->ReceiverArg = arg;
    return old;
}

// A cancel request stops the statement the session runs next.
struct Cancel {
    int Pid;
};
SIM_EXPORT void* PQgetCancel(void* conn) { return new Cancel{static_cast<Conn*>(conn)->Pid}; }
SIM_EXPORT int PQcancel(void* cancel, char*, int) {
    auto it = g.Sessions.find(static_cast<Cancel*>(cancel)->Pid);
    if (it != g.Sessions.end() && it->second.Alive) it->second.CancelAsked = true;
    return 1;
}
SIM_EXPORT void PQfreeCancel(void* cancel) { delete static_cast<Cancel*>(cancel); }
