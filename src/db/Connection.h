// The connection component and the PostgreSQL driver link. The connection owns the one
// libpq connection of the process and a lock that every use of it takes, so a query and a
// script pass on different threads never use it at once. A script pass holds the lock for
// its length and lets waiting callers in between statements.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Components.h"
#include "db/ClientText.h"
#include "db/ConnectKeys.h"
#include "db/Diagnostic.h"
#include "db/Errors.h"
#include "db/LibPq.h"

namespace tarpelo::db {

// Names the client library for the driver id it serves ("PG" when DriverID is empty).
class TFDPhysPgDriverLink : public TComponent {
public:
    explicit TFDPhysPgDriverLink(TComponent* owner);
    ~TFDPhysPgDriverLink() override;
    const wchar_t* ClassName() const override { return L"TFDPhysPgDriverLink"; }

    String VendorLib;
    String VendorHome;  // a folder put in front of VendorLib when set
    String DriverID;

    // The library name the driver loads: VendorHome + VendorLib, or "libpq.dll".
    String LibraryName() const;
    // The first link that serves the driver id, or null.
    static TFDPhysPgDriverLink* Find(const String& driverId);
};

struct TFDConnectionParams {
    String DriverID = L"PG";
    String Server;
    String Database;
    String User_Name;
    String Password;
    int Port = 0;  // 0: PGPORT or the library's default
    String SSLMode;
    String SSLRootCert;
};

// A statement's rows, as text.
struct TRowSet {
    std::vector<String> Columns;
    std::vector<std::vector<std::optional<String>>> Rows;
};

// What a script pass uses of the connection while it holds it (TFDConnection::Hold): the
// session and the library, and the connection's own way of reading texts and diagnostics.
class IHeldSession {
public:
    virtual ~IHeldSession() = default;
    virtual const pq::TLibPq& Api() const = 0;
    // The session, or null when there is none.
    virtual pq::PGconn* Conn() const = 0;
    virtual bool Usable() const = 0;
    // A new session in place of the old one; raises EPgNativeException when refused.
    virtual void Open() = 0;
    virtual void Close() = 0;
    // A second session with the same settings, given up on after connectTimeoutSeconds;
    // raises when refused.
    virtual pq::unique_pgconn ConnectAnother(int connectTimeoutSeconds) const = 0;
    // Re-reads the session settings the client depends on.
    virtual void ReadSessionSettings() = 0;
    virtual bool Utf8() const = 0;
    virtual bool StandardConformingStrings() const = 0;
    // The text in the session's client encoding (see db/ClientText.h); false, with the reason,
    // for a character that encoding cannot carry.
    virtual bool ToClientText(std::string_view utf8, bool fromAnsiFile, std::string& out, String& failure) const = 0;
    virtual TPgDiagnostic DiagnosticOf(const pq::PGresult* result) const = 0;
    // The library's word on a broken or refused session, under the given SQLSTATE.
    virtual TPgDiagnostic ConnectionFailure(const String& sqlState) const = 0;
    // Whether other callers wait for the connection; letting them in releases the lock until
    // they have had it, and takes it back.
    virtual bool HasWaiters() const = 0;
    virtual void LetWaitersIn() = 0;
    // How the last session broke, kept until a new one replaces it (also by a later pass).
    virtual void SetLostReason(const String& reason) = 0;
    virtual std::optional<String> TakeLostReason() = 0;
    // What the notice sink raised, raised again outside libpq's frames.
    virtual void RethrowNoticeFailure() = 0;
    // Outside a transaction: everything a script changed in the session back as a new session
    // has it, session-level advisory locks excepted; a session that cannot be reset is closed.
    virtual void ResetSession() = 0;
};

class TFDConnection : public TComponent {
public:
    explicit TFDConnection(TComponent* owner);
    ~TFDConnection() override;
    const wchar_t* ClassName() const override { return L"TFDConnection"; }

    TFDConnectionParams Params;
    bool LoginPrompt = true;  // there is no login dialog: configured credentials are used as they are

    // Opens with Params (loading the client library on first use); raises EFDException when
    // the library cannot be loaded and EPgNativeException when the server refuses. Text
    // travels as UTF-8 (client_encoding UTF8), so the server converts it to the database's
    // encoding or refuses what that cannot hold; only under SQL_ASCII, where the server
    // stores bytes as sent, does it travel in the ANSI code page.
    void Open();
    void Close();
    bool Connected() const;
    void SetConnected(bool value);

    // Layout loading: a stored Connected is only remembered while the layout is read, and
    // acted on when loading ends.
    void SetStoredConnected(bool value) { storedConnected_ = value; }
    void Loaded();

    // Runs a query and returns all its rows; raises EPgNativeException on failure.
    TRowSet QueryRows(const String& sql);
    // The same with $1, $2, ... bound to params (null: SQL NULL), sent apart from the text.
    TRowSet QueryRows(const String& sql, const std::vector<std::optional<String>>& params);

    // Whether statement text travels as UTF-8 (client_encoding UTF8 or UNICODE).
    bool ClientEncodingIsUtf8() const;
    // The TLS protocol of the open session ("TLSv1.3"); empty when it is not encrypted or
    // not open.
    String TlsProtocol() const;
    // The session's client_encoding as the server last reported it.
    std::string ClientEncodingName() const;

    // What a guard may ask of a new session: the first value of a query's first row (empty for
    // NULL or no row); raises EPgNativeException when the query fails.
    using TFirstValue = std::function<std::optional<String>(const String& sql)>;
    // Runs on every new session, before anything else is sent on it (a reconnection inside a
    // pass too); what it raises refuses the session, which is closed, and reaches whoever
    // opened it. An empty guard removes it.
    using TSessionGuard = std::function<void(const TFirstValue& firstValue)>;
    void SetSessionGuard(TSessionGuard guard);

    // Test seam: sees the keyword/value pairs of every connect call.
    static std::function<void(const TConnectKeywords&)> OnConnectKeywords;

    // Takes the connection for a script pass: waits for its lock and holds it, with notices
    // going to noticeSink, until the returned session is destroyed.
    std::unique_ptr<IHeldSession> Hold(std::function<void(const TPgDiagnostic&)> noticeSink);

private:
    class THeld;

    // The lock, taken as a caller that may wait: a script pass lets waiting callers in
    // between its statements.
    std::unique_lock<std::mutex> Acquire() const;
    bool HasWaiters() const { return waiters_.load() > 0; }

    void OpenLocked();
    void CloseLocked();
    bool UsableLocked() const;
    // A new session with Params plus the extra keywords, or an exception with the reason (as
    // Open raises it).
    pq::unique_pgconn ConnectLocked(const TConnectKeywords& extra = {});
    // Re-reads what the server reports of the session settings the client depends on.
    void ReadSessionSettingsLocked();
    // The statement's text as the session's client encoding carries it (see db/ClientText.h).
    bool ToClientText(std::string_view utf8, bool fromAnsiFile, std::string& out, String& failure) const {
        return clientEncoding_.FromUtf8(utf8, fromAnsiFile, out, failure);
    }
    String FromClientText(const char* text) const;
    void KeepSqlAsciiInAnsiLocked();
    void ResetSessionLocked();
    std::optional<String> FirstValueLocked(const String& sql);
    TPgDiagnostic DiagnosticOf(const pq::PGresult* result) const;
    TPgDiagnostic ConnectionFailure(const String& sqlState) const;
    static void ReceiveNotice(void* self, const pq::PGresult* result);

    mutable std::mutex lock_;
    mutable std::atomic<int> waiters_{0};
    // The thread of the script pass holding the lock: a call from one of its callbacks
    // would wait for itself.
    std::atomic<std::thread::id> heldBy_{};
    const pq::TLibPq* api_ = nullptr;
    pq::unique_pgconn conn_{nullptr, pq::ConnDeleter{nullptr}};
    TClientEncoding clientEncoding_;
    bool standardStrings_ = true;  // standard_conforming_strings, as the server last reported it
    bool storedConnected_ = false;
    std::optional<String> lostReason_;
    // Where notices go while the script runner holds the connection (nowhere otherwise), and
    // what the receiver could not let through libpq's C frames.
    std::function<void(const TPgDiagnostic&)> noticeSink_;
    std::exception_ptr noticeFailure_;
    TSessionGuard sessionGuard_;
};

}  // namespace tarpelo::db
