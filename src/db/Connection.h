// The connection component and the PostgreSQL driver link. The connection owns the one
// libpq connection of the process and a lock that every use of it takes, so a query on a
// worker thread and a script pass on the user-interface thread never use it at once.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Components.h"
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

// What one statement did: Ok, or the server's SQLSTATE and message.
struct TExecOutcome {
    bool Ok = true;
    String SqlState;
    String Message;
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
    // the library cannot be loaded and EPgNativeException when the server refuses.
    void Open();
    void Close();
    bool Connected() const;
    void SetConnected(bool value);

    // Layout loading: a stored Connected is only remembered while the layout is read, and
    // acted on when loading ends.
    void SetStoredConnected(bool value) { storedConnected_ = value; }
    void Loaded();

    // Runs one statement of UTF-8 text, fetching and discarding its rows. A connection that
    // is closed or broken is opened again first; a failed re-open is the statement's
    // failure. Never raises for the server's errors.
    TExecOutcome ExecuteDiscardingRows(std::string_view utf8);
    // Runs a query and returns all its rows; raises EPgNativeException on failure.
    TRowSet QueryRows(const String& sql);

    // Whether statement text travels as UTF-8 (client_encoding UTF8 or UNICODE).
    bool ClientEncodingIsUtf8() const;

    // Test seam: sees the keyword/value pairs of every connect call.
    static std::function<void(const TConnectKeywords&)> OnConnectKeywords;

private:
    void OpenLocked();
    void CloseLocked();
    bool UsableLocked() const;
    std::string ToClientText(std::string_view utf8) const;
    String FromClientText(const char* text) const;

    mutable std::mutex lock_;
    const pq::TLibPq* api_ = nullptr;
    pq::unique_pgconn conn_{nullptr, pq::ConnDeleter{nullptr}};
    bool utf8_ = true;
    bool storedConnected_ = false;
};

}  // namespace tarpelo::db
