// The connection component and the PostgreSQL driver link. The connection owns the one
// libpq connection of the process and a lock that every use of it takes, so a query and a
// script pass on different threads never use it at once. A script pass holds the lock for
// its length and lets waiting callers in between statements.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Components.h"
#include "db/ClientText.h"
#include "db/ConnectKeys.h"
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

// What the server (or the client library) reported: an error or a notice.
struct TPgDiagnostic {
    String Severity;  // as the server names it, not localised: "ERROR", "NOTICE", "WARNING", ...
    String SqlState;
    String Message;   // the primary message
    String Detail;
    String Hint;
    String Report;    // the whole report as the library formats it ("ERROR:  ...", with LINE context)
};

// A statement's rows, as text.
struct TRowSet {
    std::vector<String> Columns;
    std::vector<std::vector<std::optional<String>>> Rows;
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

    // Whether statement text travels as UTF-8 (client_encoding UTF8 or UNICODE).
    bool ClientEncodingIsUtf8() const;
    // The TLS protocol of the open session ("TLSv1.3"); empty when it is not encrypted or
    // not open.
    String TlsProtocol() const;
    // The session's client_encoding as the server last reported it.
    std::string ClientEncodingName() const;

    // Test seam: sees the keyword/value pairs of every connect call.
    static std::function<void(const TConnectKeywords&)> OnConnectKeywords;

private:
    // The script runner drives the connection itself while it holds the lock.
    friend class TStatementRunner;

    // The lock, taken as a caller that may wait: a script pass lets waiting callers in
    // between its statements.
    std::unique_lock<std::mutex> Acquire() const;
    bool HasWaiters() const { return waiters_.load() > 0; }

    void OpenLocked();
    void CloseLocked();
    bool UsableLocked() const;
    // A new session with Params, or null with the reason in the exception (as Open raises it).
    pq::unique_pgconn ConnectLocked();
    // Re-reads what the server reports of the session settings the client depends on.
    void ReadSessionSettingsLocked();
    // The statement's text as the session's client encoding carries it (see db/ClientText.h).
    bool ToClientText(std::string_view utf8, bool fromAnsiFile, std::string& out, String& failure) const {
        return clientEncoding_.FromUtf8(utf8, fromAnsiFile, out, failure);
    }
    String FromClientText(const char* text) const;
    void KeepSqlAsciiInAnsiLocked();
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
    // Where notices go while the script runner holds the connection (nowhere otherwise), and
    // what the receiver could not let through libpq's C frames.
    std::function<void(const TPgDiagnostic&)> noticeSink_;
    std::exception_ptr noticeFailure_;
};

}  // namespace tarpelo::db
