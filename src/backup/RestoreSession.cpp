#include "backup/RestoreSession.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/ScriptSplitter.h"
#include "win/Handles.h"
#include "win/Win32Error.h"

namespace tarpelo {

namespace {

using db::pq::PGconn;
using db::pq::TLibPq;

constexpr size_t kReadChunk = 1 << 20;
constexpr size_t kStatementShown = 120;
constexpr const char* kLockNotAvailable = "55P03";
constexpr const char* kQueryCanceled = "57014";

// What every drop below leaves alone: the system's schemas, and the other sessions' temporary
// ones.
constexpr const char* kUserSchemas =
    "n.nspname not in ('pg_catalog', 'information_schema') and n.nspname not like 'pg\\_toast%' "
    "and n.nspname not like 'pg\\_temp\\_%'";

// The kinds of object in the public schema that are dropped, as pg_identify_object names
// them; an index goes with its table, a table's row type with the table, and whatever is part
// of another object (an identity column's sequence) with that object, which alone may drop
// it. public itself stays, as pg_dump does not make it again.
constexpr const char* kDropPublicContents =
    "select 'drop ' || case t.type when 'composite type' then 'type' else t.type end || ' if exists ' || "
    "t.identity || ' cascade' "
    "from pg_depend d cross join lateral pg_identify_object(d.classid, d.objid, d.objsubid) t "
    "where d.refclassid = 'pg_namespace'::regclass and d.deptype = 'n' "
    "and d.refobjid = (select oid from pg_namespace where nspname = 'public') "
    "and not exists (select 1 from pg_depend p where p.classid = d.classid and p.objid = d.objid "
    "and p.deptype in ('i', 'e')) "
    "and t.type in ('table', 'view', 'materialized view', 'sequence', 'foreign table', 'function', 'procedure', "
    "'aggregate', 'type', 'composite type', 'domain', 'operator', 'operator class', 'operator family', 'collation', "
    "'conversion', 'text search configuration', 'text search dictionary', 'text search parser', "
    "'text search template', 'statistics object')";

// The database-wide objects a script may have made, each query giving the statements that
// drop them; run in this order, each after the one before has done its work.
std::vector<std::string> DropQueries() {
    return {
        "select format('drop event trigger if exists %I cascade', evtname) from pg_event_trigger",
        "select format('drop publication if exists %I', pubname) from pg_publication",
        // Extensions first: their objects cannot be dropped one by one. plpgsql comes with
        // every database and pg_dump leaves it out.
        "select format('drop extension if exists %I cascade', extname) from pg_extension where extname <> 'plpgsql'",
        "select format('drop schema if exists %I cascade', n.nspname) from pg_namespace n "
        "where n.nspname <> 'public' and " + std::string(kUserSchemas),
        kDropPublicContents,
        "select format('drop cast if exists (%s as %s) cascade', castsource::regtype, casttarget::regtype) "
        "from pg_cast where oid >= 16384",
        "select format('drop server if exists %I cascade', srvname) from pg_foreign_server",
        "select format('drop foreign data wrapper if exists %I cascade', fdwname) from pg_foreign_data_wrapper",
        "select format('drop language if exists %I cascade', lanname) from pg_language "
        "where oid >= 16384 and lanname <> 'plpgsql'",
        "select format('select lo_unlink(%s)', oid) from pg_largeobject_metadata",
    };
}

// The start of a statement for a message, on one line, cut where a character begins.
String Shown(std::string_view statement) {
    size_t cut = std::min(statement.size(), kStatementShown);
    while (cut > 0 && cut < statement.size() && (static_cast<unsigned char>(statement[cut]) & 0xC0) == 0x80) --cut;
    std::string text(statement.substr(0, cut));
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return Utf8ToUtf16(text) + (cut < statement.size() ? L"…" : L"");
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The session, held for the whole restore, and the few ways the restore uses it.
class TSession {
public:
    TSession(db::TFDConnection& connection, const std::atomic<bool>& cancel)
        : held_(connection.Hold([](const db::TPgDiagnostic&) {})), api_(held_->Api()), conn_(held_->Conn()),
          cancel_(cancel), cancelHandle_(api_.PQgetCancel(conn_), db::pq::CancelDeleter{&api_}),
          watcher_([this] { Watch(); }) {}
    ~TSession() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }

    const TLibPq& Api() const { return api_; }
    PGconn* Conn() const { return conn_; }

    // Runs one statement; raises with the server's word and the statement when it fails.
    db::pq::unique_pgresult Exec(const std::string& sql, int expected = db::pq::PGRES_COMMAND_OK) {
        ThrowIfCancelled();
        db::pq::unique_pgresult result{api_.PQexec(conn_, sql.c_str()), db::pq::ResultDeleter{&api_}};
        Check(result.get(), sql, expected);
        return result;
    }
    // The first column of every row.
    std::vector<std::string> Column(const std::string& sql) {
        const auto result = Exec(sql, db::pq::PGRES_TUPLES_OK);
        std::vector<std::string> values;
        for (int r = 0; r < api_.PQntuples(result.get()); ++r) values.emplace_back(api_.PQgetvalue(result.get(), r, 0));
        return values;
    }
    void Check(db::pq::PGresult* result, std::string_view sql, int expected) {
        const int status = result ? api_.PQresultStatus(result) : db::pq::PGRES_FATAL_ERROR;
        if (status == expected || (expected == db::pq::PGRES_COMMAND_OK && status == db::pq::PGRES_TUPLES_OK)) return;
        ThrowIfCancelled();
        const db::TPgDiagnostic d = result ? held_->DiagnosticOf(result) : held_->ConnectionFailure(L"");
        if (Utf16ToUtf8(d.SqlState) == kQueryCanceled && cancel_) throw ERestoreCancelled(L"A restauração foi cancelada.");
        throw ERestoreFailed(WithFullStop(d.Message.empty() ? d.Report : d.Message) + L" Comando: " + Shown(sql));
    }
    bool Cancelled() const { return cancel_; }
    void ThrowIfCancelled() const {
        if (cancel_) throw ERestoreCancelled(L"A restauração foi cancelada.");
    }
    String SqlStateOf(db::pq::PGresult* result) const { return result ? held_->DiagnosticOf(result).SqlState : String(); }

private:
    // A statement under way when cancel turns true is cancelled on the server; libpq's
    // cancel request is made for this, from another thread.
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (cancel_ && cancelHandle_) {
                char error[256];
                api_.PQcancel(cancelHandle_.get(), error, sizeof error);
                return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

    std::unique_ptr<db::IHeldSession> held_;
    const TLibPq& api_;
    PGconn* conn_;
    const std::atomic<bool>& cancel_;
    db::pq::unique_pgcancel cancelHandle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watcher_;
};

// Who holds a lock on the relation, as pg_stat_activity shows them.
String HolderOf(TSession& s, const std::string& oid) {
    const std::vector<std::string> holder = s.Column(
        "select coalesce(nullif(a.application_name, ''), 'um programa') || ' em ' || "
        "coalesce(a.client_hostname, host(a.client_addr), 'o próprio servidor') || ' (sessão ' || a.pid || ')' "
        "from pg_locks l join pg_stat_activity a on a.pid = l.pid where l.granted and l.relation = " +
        oid + " and l.pid <> pg_backend_pid() limit 1");
    return holder.empty() ? String(L"outra sessão") : Utf8ToUtf16(holder[0]);
}

// Every table and view of the database, one at a time, so that the one another session
// keeps busy is known by name; a savepoint around each keeps the transaction usable to ask
// who holds it.
void LockEveryTable(TSession& s) {
    const auto result = s.Exec(
        "select c.oid::text, format('%I.%I', n.nspname, c.relname) from pg_class c "
        "join pg_namespace n on n.oid = c.relnamespace "
        "where c.relkind in ('r', 'p', 'v', 'f') and " + std::string(kUserSchemas) + " order by 1",
        db::pq::PGRES_TUPLES_OK);
    std::vector<std::pair<std::string, std::string>> tables;
    for (int r = 0; r < s.Api().PQntuples(result.get()); ++r)
        tables.emplace_back(s.Api().PQgetvalue(result.get(), r, 0), s.Api().PQgetvalue(result.get(), r, 1));
    for (const auto& [oid, name] : tables) {
        s.ThrowIfCancelled();
        const std::string lock = "savepoint tarpelo_tabela; lock table only " + name +
                                 " in access exclusive mode; release savepoint tarpelo_tabela";
        db::pq::unique_pgresult r{s.Api().PQexec(s.Conn(), lock.c_str()), db::pq::ResultDeleter{&s.Api()}};
        const int status = r ? s.Api().PQresultStatus(r.get()) : db::pq::PGRES_FATAL_ERROR;
        if (status == db::pq::PGRES_COMMAND_OK) continue;
        if (Utf16ToUtf8(s.SqlStateOf(r.get())) == kLockNotAvailable) {
            s.Exec("rollback to savepoint tarpelo_tabela");
            throw ERestoreFailed(L"A tabela " + Utf8ToUtf16(name) + L" está bloqueada por " + HolderOf(s, oid) +
                                 L", que não a liberou a tempo.");
        }
        s.Check(r.get(), lock, db::pq::PGRES_COMMAND_OK);
    }
}

void DropEverything(TSession& s) {
    for (const std::string& query : DropQueries())
        for (const std::string& drop : s.Column(query)) s.Exec(drop);
}

// Hands the copy's statements to the server as the splitter finds them, its COPY data too.
class TScriptSink : public db::IStatementSink {
public:
    TScriptSink(TSession& s, db::TStatementSplitter& splitter) : s_(s), splitter_(splitter) {}

    void OnStatement(const db::TSqlStatement& st) override {
        // The copy's script turns the lock wait off; the restore keeps its own bound.
        if (StartsWithNoCase(st.Text, "set lock_timeout")) return;
        if (StartsWithNoCase(st.Text, "set standard_conforming_strings"))
            splitter_.SetStandardConformingStrings(st.Text.find("off") == std::string_view::npos);
        const std::string sql(st.Text);
        if (!st.CopyFromStdin) {
            s_.Exec(sql);
            return;
        }
        copy_ = sql;
        s_.Exec(sql, db::pq::PGRES_COPY_IN);
    }
    void OnMetaCommand(const db::TSqlMetaCommand& command) override {
        // pg_restore fences its script with these for psql; they mean nothing here.
        if (command.Name == "restrict" || command.Name == "unrestrict") return;
        throw ERestoreFailed(L"A cópia tem um comando que a restauração não conhece: " + Shown(command.Text));
    }
    void OnCopyData(std::string_view data) override {
        if (s_.Cancelled()) {
            // The rest of the data is not sent: the session is ended with the restore.
            s_.Api().PQputCopyEnd(s_.Conn(), "restauração cancelada");
            s_.ThrowIfCancelled();
        }
        while (!data.empty()) {
            const int piece = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
            if (s_.Api().PQputCopyData(s_.Conn(), data.data(), piece) != 1) break;  // the result says why
            data.remove_prefix(static_cast<size_t>(piece));
        }
    }
    void OnCopyEnd(bool terminated) override {
        s_.Api().PQputCopyEnd(s_.Conn(), terminated ? nullptr : "a cópia terminou no meio dos dados");
        for (;;) {
            db::pq::unique_pgresult r{s_.Api().PQgetResult(s_.Conn()), db::pq::ResultDeleter{&s_.Api()}};
            if (!r) break;
            s_.Check(r.get(), copy_, db::pq::PGRES_COMMAND_OK);
        }
    }

private:
    TSession& s_;
    db::TStatementSplitter& splitter_;
    std::string copy_;
};

void RunScript(TSession& s, const win::unique_hfile& file) {
    db::TStatementSplitter splitter;
    TScriptSink sink(s, splitter);
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            win::RaiseOSErrorAs<ERestoreFailed>(L"ReadFile", ::GetLastError(),
                                                L"O arquivo da restauração não pôde ser lido.");
        if (read == 0) break;
        splitter.Feed(buffer.data(), read, sink);
    }
    splitter.Finish(sink);
}

}  // namespace

void RestoreFromScript(db::TFDConnection& connection, const win::unique_hfile& script,
                       const TRestoreSessionOptions& options, const std::atomic<bool>& cancel) {
    TSession s(connection, cancel);
    try {
        s.Exec("begin");
        s.Exec("set local lock_timeout = " + std::to_string(options.LockTimeout.count()));
        LockEveryTable(s);
        DropEverything(s);
        RunScript(s, script);
        s.Exec("commit");
    } catch (...) {
        // Nothing of it stays; a session that is gone has rolled back by itself.
        db::pq::unique_pgresult r{s.Api().PQexec(s.Conn(), "rollback"), db::pq::ResultDeleter{&s.Api()}};
        throw;
    }
}

}  // namespace tarpelo
