/*
 * Keeps a registry of driver links and runs the one libpq session behind the connection component,
 * all of it guarded by the connection's mutex. Ordinary calls take the mutex through Acquire and
 * open the session on demand. A script pass takes it through THeld for its whole length and hands
 * it to waiting callers between statements. Opening goes ConnectLocked, notice receiver, session
 * settings, the SQL_ASCII switch and last the session guard; a failing switch or guard closes the
 * session again. Text crosses into and out of the session's client encoding at each call, and
 * errors become TPgDiagnostic values built from libpq's error fields.
 */
#include "db/Connection.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/Paths.h"
#include "db/ClientEncoding.h"
#include "db/SqlState.h"

namespace tarpelo::db {

namespace {

// Every live driver link, in order of construction, so Find returns the earliest one serving an
// id; constructors, destructors and Find all go through g_linksLock.
std::mutex g_linksLock;
std::vector<TFDPhysPgDriverLink*> g_links;

// Drops trailing newlines, carriage returns and spaces; libpq's messages end in a newline, which
// would otherwise sit inside the Portuguese message built around them.
String TrimRight(String text) {
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text;
}

// Wipes a secret's bytes before its buffer is released.
void Wipe(std::string& text) {
    // SecureZeroMemory is not optimised away as a plain memset before clear() could be, and
    // clear() alone would leave the bytes in the buffer.
    if (!text.empty()) ::SecureZeroMemory(text.data(), text.size());
    text.clear();
}

}  // namespace

// ---- TFDPhysPgDriverLink

TFDPhysPgDriverLink::TFDPhysPgDriverLink(TComponent* owner) : TComponent(owner) {
    std::lock_guard<std::mutex> lock(g_linksLock);
    g_links.push_back(this);
}

TFDPhysPgDriverLink::~TFDPhysPgDriverLink() {
    std::lock_guard<std::mutex> lock(g_linksLock);
    // Erase-remove, so Find can never hand out a link that has been destroyed.
    g_links.erase(std::remove(g_links.begin(), g_links.end(), this), g_links.end());
}

String TFDPhysPgDriverLink::LibraryName() const {
    // With VendorHome "C:\pg" and VendorLib empty this gives JoinPath(JoinPath("C:\pg", "bin"),
    // "libpq.dll"); without VendorHome the bare library name is returned.
    const String lib = VendorLib.empty() ? String(L"libpq.dll") : VendorLib;
    return VendorHome.empty() ? lib : JoinPath(JoinPath(VendorHome, L"bin"), lib);
}

TFDPhysPgDriverLink* TFDPhysPgDriverLink::Find(const String& driverId) {
    std::lock_guard<std::mutex> lock(g_linksLock);
    for (TFDPhysPgDriverLink* link : g_links) {
        // A link with no DriverID serves "PG"; ids compare without regard to ASCII letter case.
        const String served = link->DriverID.empty() ? String(L"PG") : link->DriverID;
        if (SameTextAscii(served, driverId)) return link;
    }
    return nullptr;
}

// ---- TFDConnection

std::function<void(const TConnectKeywords&)> TFDConnection::OnConnectKeywords;

TFDConnection::TFDConnection(TComponent* owner) : TComponent(owner) {}

// Close takes the lock, so destruction waits for any other thread using the session.
TFDConnection::~TFDConnection() { Close(); }

// The mutex is not recursive: a callback on the thread of a holding pass would wait for itself
// forever, so that case raises instead. waiters_ counts a caller from before it blocks until it
// owns the lock, which is what HasWaiters and LetWaitersIn watch.
std::unique_lock<std::mutex> TFDConnection::Acquire() const {
    if (heldBy_.load() == std::this_thread::get_id())
        throw EFDException(L"A conexão está ocupada pelo script em execução e não pode ser usada pelos seus eventos");
    ++waiters_;
    std::unique_lock<std::mutex> lock(lock_);
    --waiters_;
    return lock;
}

void TFDConnection::Open() {
    const auto lock = Acquire();
    // A live session is kept; a missing or broken one (status other than CONNECTION_OK) is
    // replaced.
    if (!UsableLocked()) OpenLocked();
}

void TFDConnection::Close() {
    const auto lock = Acquire();
    CloseLocked();
}

bool TFDConnection::Connected() const {
    const auto lock = Acquire();
    return UsableLocked();
}

void TFDConnection::SetConnected(bool value) {
    if (value) Open();
    else Close();
}

void TFDConnection::Loaded() {
    // SetStoredConnected only records the value while the layout is read; the open happens here,
    // once loading ends.
    if (storedConnected_) Open();
}

bool TFDConnection::ClientEncodingIsUtf8() const {
    const auto lock = Acquire();
    return clientEncoding_.IsUtf8();
}

std::string TFDConnection::ClientEncodingName() const {
    const auto lock = Acquire();
    return clientEncoding_.Name();
}

String TFDConnection::TlsProtocol() const {
    const auto lock = Acquire();
    // conn_ is tested before api_ is used: a session only exists after ConnectLocked has set api_.
    // The two SSL entry points are checked for null before they are called.
    if (!conn_ || !api_->PQsslInUse || !api_->PQsslAttribute || !api_->PQsslInUse(conn_.get())) return String();
    const char* protocol = api_->PQsslAttribute(conn_.get(), "protocol");
    // Encrypted, whatever the library can name.
    return protocol && *protocol ? Utf8ToUtf16(protocol) : String(L"TLS");
}

// A session the server has dropped still exists but no longer reports CONNECTION_OK, so it counts
// as unusable.
bool TFDConnection::UsableLocked() const { return conn_ && api_->PQstatus(conn_.get()) == pq::CONNECTION_OK; }

void TFDConnection::CloseLocked() { conn_.reset(); }

void TFDConnection::OpenLocked() {
    // The old session is freed first; if the connect below fails, the component is left with no
    // session.
    CloseLocked();
    lostReason_.reset();  // a new session outside a pass is no reconnection of one
    pq::unique_pgconn conn = ConnectLocked();
    // Without a receiver of its own, libpq prints every notice on standard error.
    api_->PQsetNoticeReceiver(conn.get(), &TFDConnection::ReceiveNotice, this);
    conn_ = std::move(conn);
    // Settings are read before the SQL_ASCII check, which compares against clientEncoding_, and
    // the guard runs last, so it queries in the session's final encoding.
    ReadSessionSettingsLocked();
    KeepSqlAsciiInAnsiLocked();
    if (!sessionGuard_) return;
    try {
        // The guard's queries go through FirstValueLocked, which takes no lock: the caller of
        // OpenLocked already holds it.
        sessionGuard_([this](const String& sql) { return FirstValueLocked(sql); });
    } catch (...) {
        // A guard that raises refuses the session: it is closed and the exception goes on to
        // whoever opened it.
        CloseLocked();
        throw;
    }
}

// DISCARD ALL without its pg_advisory_unlock_all(), which would let go of the run's lock.
void TFDConnection::ResetSessionLocked() {
    static const char kReset[] =
        "CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; DEALLOCATE ALL; UNLISTEN *; "
        "DISCARD PLANS; DISCARD TEMP; DISCARD SEQUENCES";
    pq::unique_pgresult result{api_->PQexec(conn_.get(), kReset), pq::ResultDeleter{api_}};
    // A session that cannot be reset is closed, so the next statement starts a fresh one rather
    // than running on leftover state.
    if (!result || api_->PQresultStatus(result.get()) != pq::PGRES_COMMAND_OK) {
        CloseLocked();
        return;
    }
    // RESET ALL can put client_encoding back to the session's starting value, so the settings are
    // re-read and the SQL_ASCII switch made again.
    ReadSessionSettingsLocked();
    try {
        KeepSqlAsciiInAnsiLocked();
    } catch (const EPgNativeException&) {
        // Closed: the next statement opens a new session, which sets it up.
    }
}

void TFDConnection::SetSessionGuard(TSessionGuard guard) {
    const auto lock = Acquire();
    sessionGuard_ = std::move(guard);
}

// Returns empty for no row, no column or a NULL first value; "select 1 where false" gives empty. A
// character the client encoding cannot carry raises under the untranslatable-character SQLSTATE
// before anything is sent.
std::optional<String> TFDConnection::FirstValueLocked(const String& sql) {
    std::string text;
    String failure;
    if (!ToClientText(Utf16ToUtf8(sql), false, text, failure)) throw EPgNativeException(failure, sqlstate::kUntranslatableCharacter);
    pq::unique_pgresult result{api_->PQexec(conn_.get(), text.c_str()), pq::ResultDeleter{api_}};
    // A null result (no memory, or the session lost) is handled as a fatal error, and its
    // diagnostic comes from the session's own error message.
    const int status = result ? api_->PQresultStatus(result.get()) : pq::PGRES_FATAL_ERROR;
    if (status != pq::PGRES_TUPLES_OK && status != pq::PGRES_COMMAND_OK) {
        const TPgDiagnostic error = result ? DiagnosticOf(result.get()) : ConnectionFailure(L"");
        throw EPgNativeException(error.Report, error.SqlState);
    }
    if (api_->PQntuples(result.get()) < 1 || api_->PQnfields(result.get()) < 1 || api_->PQgetisnull(result.get(), 0, 0))
        return std::nullopt;
    return FromClientText(api_->PQgetvalue(result.get(), 0, 0));
}

// A SQL_ASCII database stores bytes as they are sent and converts nothing, so its text has
// always travelled in the ANSI code page; it keeps doing so.
void TFDConnection::KeepSqlAsciiInAnsiLocked() {
    const char* server = api_->PQparameterStatus(conn_.get(), "server_encoding");
    // Nothing to do when the server reports no encoding, when IsSqlAsciiClientEncoding rejects it,
    // or when the client encoding is already SQL_ASCII.
    if (!server || !IsSqlAsciiClientEncoding(server) || clientEncoding_.Name() == "SQL_ASCII") return;
    pq::unique_pgresult result{api_->PQexec(conn_.get(), "set client_encoding to 'SQL_ASCII'"), pq::ResultDeleter{api_}};
    if (!result || api_->PQresultStatus(result.get()) != pq::PGRES_COMMAND_OK) {
        const TPgDiagnostic error = result ? DiagnosticOf(result.get()) : ConnectionFailure(L"");
        // Diagnostic first, then close: ConnectionFailure reads the message of the session that
        // CloseLocked frees.
        CloseLocked();
        throw EPgNativeException(L"Não foi possível conectar ao banco de dados: " + error.Message, error.SqlState);
    }
    // clientEncoding_ now reports SQL_ASCII, which changes how ToClientText and FromClientText
    // convert text from here on.
    ReadSessionSettingsLocked();
}

pq::unique_pgconn TFDConnection::ConnectLocked(const TConnectKeywords& extra) {
    // The library is loaded once per component and kept; only the driver id "PG", in any letter
    // case, is accepted.
    if (!api_) {
        const String driverId = Params.DriverID.empty() ? String(L"PG") : Params.DriverID;
        if (!SameTextAscii(driverId, L"PG"))
            throw EFDException(L"Driver de banco de dados desconhecido: \"" + driverId + L"\"");
        const TFDPhysPgDriverLink* link = TFDPhysPgDriverLink::Find(L"PG");
        api_ = &pq::PgDriver(link ? link->LibraryName() : String(L"libpq.dll"));
    }
    TConnectKeywords keys = PgConnectKeywords({Params.Server, Params.Database, Params.User_Name, Params.Password,
                                               Params.Port, Params.SSLMode, Params.SSLRootCert});
    // Extra keywords come after the settings, for instance connect_timeout from ConnectAnother.
    keys.insert(keys.end(), extra.begin(), extra.end());
    if (OnConnectKeywords) OnConnectKeywords(keys);
    // keys owns the strings these pointers point into, so keys must outlive the connect call and
    // the password is wiped only after it.
    std::vector<const char*> keywords, values;
    for (const auto& [key, value] : keys) {
        keywords.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    // PQconnectdbParams reads both arrays up to a null entry; expand_dbname 0 keeps a dbname value
    // from being read as a connection string.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    pq::unique_pgconn conn(api_->PQconnectdbParams(keywords.data(), values.data(), 0), pq::ConnDeleter{api_});
    for (auto& [key, value] : keys)
        if (key == "password") Wipe(value);
    // libpq returns a null connection only when it cannot allocate one.
    if (!conn) throw EPgNativeException(L"Não foi possível conectar ao banco de dados: memória insuficiente", L"");
    if (api_->PQstatus(conn.get()) != pq::CONNECTION_OK) {
        // Before the session is set up, the library's messages are ASCII or the server's
        // encoding; UTF-8 decoding keeps whatever is readable.
        const String reason = TrimRight(Utf8ToUtf16(api_->PQerrorMessage(conn.get())));
        // The failed connection is freed by its deleter when the exception leaves this scope.
        throw EPgNativeException(L"Não foi possível conectar ao banco de dados: " + reason, sqlstate::kUnableToConnect);
    }
    return conn;
}

void TFDConnection::ReadSessionSettingsLocked() {
    if (!conn_) return;
    // A setting the server did not report leaves the previous value in place.
    if (const char* encoding = api_->PQparameterStatus(conn_.get(), "client_encoding")) clientEncoding_.Set(encoding);
    if (const char* strings = api_->PQparameterStatus(conn_.get(), "standard_conforming_strings"))
        standardStrings_ = std::strcmp(strings, "off") != 0;
}

void TFDConnection::ReceiveNotice(void* self, const pq::PGresult* result) {
    auto* connection = static_cast<TFDConnection*>(self);
    // Outside a pass there is no sink and notices are dropped; after a first failure later notices
    // are dropped too, so the first exception waits for RethrowNoticeFailure.
    if (!connection->noticeSink_ || connection->noticeFailure_) return;
    // Nothing may unwind through libpq's frames: a failure waits for the libpq call's end.
    try {
        connection->noticeSink_(connection->DiagnosticOf(result));
    } catch (...) {
        connection->noticeFailure_ = std::current_exception();
    }
}

TPgDiagnostic TFDConnection::DiagnosticOf(const pq::PGresult* result) const {
    // The lambda converts through the client encoding and trims; a field libpq does not have comes
    // back null and becomes empty.
    auto field = [&](int code) { return TrimRight(FromClientText(api_->PQresultErrorField(result, code))); };
    TPgDiagnostic d;
    d.Severity = field(pq::PG_DIAG_SEVERITY_NONLOCALIZED);
    if (d.Severity.empty()) d.Severity = field(pq::PG_DIAG_SEVERITY);  // servers before 9.6
    d.SqlState = field(pq::PG_DIAG_SQLSTATE);
    d.Report = TrimRight(FromClientText(api_->PQresultErrorMessage(result)));
    d.Message = field(pq::PG_DIAG_MESSAGE_PRIMARY);
    // The library's own errors (a lost connection) carry no fields, only the report.
    if (d.Message.empty()) d.Message = d.Report;
    d.Detail = field(pq::PG_DIAG_MESSAGE_DETAIL);
    d.Hint = field(pq::PG_DIAG_MESSAGE_HINT);
    return d;
}

TPgDiagnostic TFDConnection::ConnectionFailure(const String& sqlState) const {
    TPgDiagnostic d;
    d.Severity = L"ERROR";
    d.SqlState = sqlState;
    // Detail and Hint stay empty: the session's error message is the only text there is.
    d.Report = d.Message = TrimRight(FromClientText(api_->PQerrorMessage(conn_.get())));
    return d;
}

String TFDConnection::FromClientText(const char* text) const {
    if (!text) return String();
    return clientEncoding_.ToUtf16(text);
}

// ---- the connection held by a script pass

class TFDConnection::THeld : public IHeldSession {
public:
    // Take blocks on the mutex directly rather than through Acquire, so a pass waiting for the
    // connection is not among the waiters a running pass lets in.
    THeld(TFDConnection& c, std::function<void(const TPgDiagnostic&)> sink) : c_(c), sink_(std::move(sink)) { Take(); }
    ~THeld() override {
        // A notice failure left unraised is dropped here, so it cannot surface in a later pass.
        c_.noticeFailure_ = nullptr;
        Give();
    }

    const pq::TLibPq& Api() const override { return *c_.api_; }
    pq::PGconn* Conn() const override { return c_.conn_.get(); }
    bool Usable() const override { return c_.UsableLocked(); }
    void Open() override {
        // Kept for the pass to tell, whether or not this new session is refused.
        std::optional<String> reason = std::move(c_.lostReason_);
        try {
            c_.OpenLocked();
        } catch (...) {
            c_.lostReason_ = std::move(reason);
            throw;
        }
        c_.lostReason_ = std::move(reason);
    }
    void Close() override { c_.CloseLocked(); }
    pq::unique_pgconn ConnectAnother(int connectTimeoutSeconds) const override {
        // Gets a separate session that is not stored in conn_; the notice receiver and the session
        // guard that OpenLocked applies are not set on it. A timeout of 5 goes as "5".
        return c_.ConnectLocked({{"connect_timeout", std::to_string(connectTimeoutSeconds)}});
    }
    void ReadSessionSettings() override { c_.ReadSessionSettingsLocked(); }
    bool Utf8() const override { return c_.clientEncoding_.IsUtf8(); }
    bool StandardConformingStrings() const override { return c_.standardStrings_; }
    bool ToClientText(std::string_view utf8, bool fromAnsiFile, std::string& out, String& failure) const override {
        return c_.ToClientText(utf8, fromAnsiFile, out, failure);
    }
    TPgDiagnostic DiagnosticOf(const pq::PGresult* result) const override { return c_.DiagnosticOf(result); }
    TPgDiagnostic ConnectionFailure(const String& sqlState) const override { return c_.ConnectionFailure(sqlState); }
    bool HasWaiters() const override { return c_.HasWaiters(); }

    void LetWaitersIn() override {
        // Give clears heldBy_ and unlocks, so a waiter's Acquire neither raises nor blocks for
        // ever.
        Give();
        // A waiter counts itself out only once it holds the lock. Waking it takes
        // microseconds; giving the processor away meanwhile could cost a whole time slice.
        const auto start = std::chrono::steady_clock::now();
        // Busy-waits for the first 2 milliseconds, then yields on each turn, until every waiter
        // has the lock and has counted itself out; Take then blocks until they are done.
        while (c_.HasWaiters())
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2)) std::this_thread::yield();
        Take();
    }

    void SetLostReason(const String& reason) override { c_.lostReason_ = reason; }
    // exchange leaves no reason behind, so the same loss is reported once.
    std::optional<String> TakeLostReason() override { return std::exchange(c_.lostReason_, std::nullopt); }

    void RethrowNoticeFailure() override {
        // exchange clears the stored exception, so it is raised only once.
        if (c_.noticeFailure_) std::rethrow_exception(std::exchange(c_.noticeFailure_, nullptr));
    }
    void ResetSession() override { c_.ResetSessionLocked(); }

private:
    void Take() {
        // heldBy_ and the sink are set only once the lock is owned, and Give clears them before
        // unlocking, so they always match the holder.
        lock_ = std::unique_lock<std::mutex>(c_.lock_);
        c_.heldBy_ = std::this_thread::get_id();
        c_.noticeSink_ = sink_;
    }
    void Give() {
        // A Give with the lock already released does nothing.
        if (!lock_.owns_lock()) return;
        c_.noticeSink_ = nullptr;
        c_.heldBy_ = std::thread::id();
        lock_.unlock();
    }

    TFDConnection& c_;
    std::function<void(const TPgDiagnostic&)> sink_;
    std::unique_lock<std::mutex> lock_;
};

std::unique_ptr<IHeldSession> TFDConnection::Hold(std::function<void(const TPgDiagnostic&)> noticeSink) {
    // Blocks in the THeld constructor until the lock is free.
    return std::make_unique<THeld>(*this, std::move(noticeSink));
}

TRowSet TFDConnection::QueryRows(const String& sql) { return QueryRows(sql, {}); }

TRowSet TFDConnection::QueryRows(const String& sql, const std::vector<std::optional<String>>& params) {
    const auto lock = Acquire();
    // The session is opened or replaced here, so a query after a dropped connection reconnects on
    // its own.
    if (!UsableLocked()) OpenLocked();
    std::string text;
    String failure;
    if (!ToClientText(Utf16ToUtf8(sql), false, text, failure)) throw EPgNativeException(failure, sqlstate::kUntranslatableCharacter);
    pq::unique_pgresult result{nullptr, pq::ResultDeleter{api_}};
    if (params.empty()) {
        // Without parameters the text goes through PQexec, which runs several statements in one
        // text and keeps only the last result.
        result.reset(api_->PQexec(conn_.get(), text.c_str()));
    } else {
        // Values travel apart from the statement's text, so no value can change the statement.
        std::vector<std::string> values(params.size());
        // A null pointer sends SQL NULL; values owns the converted texts the pointers refer to
        // until the send.
        std::vector<const char*> pointers(params.size(), nullptr);
        for (size_t i = 0; i < params.size(); ++i) {
            if (!params[i]) continue;
            if (!ToClientText(Utf16ToUtf8(*params[i]), false, values[i], failure))
                throw EPgNativeException(failure, sqlstate::kUntranslatableCharacter);
            pointers[i] = values[i].c_str();
        }
        // Parameter types are left to the server (null types) and values go and come back as text
        // (null lengths and formats, result format 0).
        if (api_->PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(params.size()), nullptr, pointers.data(),
                                    nullptr, nullptr, 0)) {
            // The last result is the statement's; libpq ends the list with a null.
            while (pq::PGresult* next = api_->PQgetResult(conn_.get())) result.reset(next);
        }
    }
    const int status = result ? api_->PQresultStatus(result.get()) : pq::PGRES_FATAL_ERROR;
    if (status != pq::PGRES_TUPLES_OK && status != pq::PGRES_COMMAND_OK) {
        const TPgDiagnostic error = result ? DiagnosticOf(result.get()) : ConnectionFailure(L"");
        throw EPgNativeException(error.Report, error.SqlState);
    }
    TRowSet rows;
    // Column names are converted like values; each NULL cell becomes an empty optional, not an
    // empty text.
    const int columns = api_->PQnfields(result.get());
    const int count = api_->PQntuples(result.get());
    for (int c = 0; c < columns; ++c) rows.Columns.push_back(FromClientText(api_->PQfname(result.get(), c)));
    rows.Rows.reserve(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
        auto& row = rows.Rows.emplace_back();
        for (int c = 0; c < columns; ++c) {
            if (api_->PQgetisnull(result.get(), r, c)) row.emplace_back(std::nullopt);
            else row.emplace_back(FromClientText(api_->PQgetvalue(result.get(), r, c)));
        }
    }
    return rows;
}

}  // namespace tarpelo::db
