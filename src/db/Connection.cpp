#include "db/Connection.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "core/Paths.h"

namespace tarpelo::db {

namespace {

std::mutex g_linksLock;
std::vector<TFDPhysPgDriverLink*> g_links;

String TrimRight(String text) {
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text;
}

String AnsiToUtf16(std::string_view text) {
    if (text.empty()) return String();
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    String out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Utf16ToAnsi(const String& text) {
    if (text.empty()) return std::string();
    const int n = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Wipes a secret's bytes before its buffer is released.
void Wipe(std::string& text) {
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
    g_links.erase(std::remove(g_links.begin(), g_links.end(), this), g_links.end());
}

String TFDPhysPgDriverLink::LibraryName() const {
    const String lib = VendorLib.empty() ? String(L"libpq.dll") : VendorLib;
    return VendorHome.empty() ? lib : JoinPath(JoinPath(VendorHome, L"bin"), lib);
}

TFDPhysPgDriverLink* TFDPhysPgDriverLink::Find(const String& driverId) {
    std::lock_guard<std::mutex> lock(g_linksLock);
    for (TFDPhysPgDriverLink* link : g_links) {
        const String served = link->DriverID.empty() ? String(L"PG") : link->DriverID;
        if (SameTextAscii(served, driverId)) return link;
    }
    return nullptr;
}

// ---- TFDConnection

std::function<void(const TConnectKeywords&)> TFDConnection::OnConnectKeywords;

TFDConnection::TFDConnection(TComponent* owner) : TComponent(owner) {}

TFDConnection::~TFDConnection() { Close(); }

void TFDConnection::Open() {
    std::lock_guard<std::mutex> lock(lock_);
    if (!UsableLocked()) OpenLocked();
}

void TFDConnection::Close() {
    std::lock_guard<std::mutex> lock(lock_);
    CloseLocked();
}

bool TFDConnection::Connected() const {
    std::lock_guard<std::mutex> lock(lock_);
    return UsableLocked();
}

void TFDConnection::SetConnected(bool value) {
    if (value) Open();
    else Close();
}

void TFDConnection::Loaded() {
    if (storedConnected_) Open();
}

bool TFDConnection::ClientEncodingIsUtf8() const {
    std::lock_guard<std::mutex> lock(lock_);
    return utf8_;
}

bool TFDConnection::UsableLocked() const { return conn_ && api_->PQstatus(conn_.get()) == pq::CONNECTION_OK; }

void TFDConnection::CloseLocked() { conn_.reset(); }

void TFDConnection::OpenLocked() {
    CloseLocked();
    if (!api_) {
        const String driverId = Params.DriverID.empty() ? String(L"PG") : Params.DriverID;
        if (!SameTextAscii(driverId, L"PG"))
            throw EFDException(L"Driver de banco de dados desconhecido: \"" + driverId + L"\"");
        const TFDPhysPgDriverLink* link = TFDPhysPgDriverLink::Find(L"PG");
        api_ = &pq::PgDriver(link ? link->LibraryName() : String(L"libpq.dll"));
    }
    TConnectKeywords keys = PgConnectKeywords({Params.Server, Params.Database, Params.User_Name, Params.Password,
                                               Params.Port, Params.SSLMode, Params.SSLRootCert});
    if (OnConnectKeywords) OnConnectKeywords(keys);
    std::vector<const char*> keywords, values;
    for (const auto& [key, value] : keys) {
        keywords.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    pq::unique_pgconn conn(api_->PQconnectdbParams(keywords.data(), values.data(), 0), pq::ConnDeleter{api_});
    for (auto& [key, value] : keys)
        if (key == "password") Wipe(value);
    if (!conn) throw EPgNativeException(L"Não foi possível conectar ao banco de dados: memória insuficiente", L"");
    if (api_->PQstatus(conn.get()) != pq::CONNECTION_OK) {
        // Before the session is set up, the library's messages are ASCII or the server's
        // encoding; UTF-8 decoding keeps whatever is readable.
        const String reason = TrimRight(Utf8ToUtf16(api_->PQerrorMessage(conn.get())));
        throw EPgNativeException(L"Não foi possível conectar ao banco de dados: " + reason, L"08001");
    }
    const char* encoding = api_->PQparameterStatus(conn.get(), "client_encoding");
    const String name = encoding ? Utf8ToUtf16(encoding) : String();
    utf8_ = SameTextAscii(name, L"UTF8") || SameTextAscii(name, L"UNICODE");
    conn_ = std::move(conn);
}

std::string TFDConnection::ToClientText(std::string_view utf8) const {
    if (utf8_) return std::string(utf8);
    return Utf16ToAnsi(Utf8ToUtf16(utf8));
}

String TFDConnection::FromClientText(const char* text) const {
    if (!text) return String();
    return utf8_ ? Utf8ToUtf16(text) : AnsiToUtf16(text);
}

TExecOutcome TFDConnection::ExecuteDiscardingRows(std::string_view utf8) {
    std::lock_guard<std::mutex> lock(lock_);
    TExecOutcome outcome;
    if (!UsableLocked()) {
        try {
            OpenLocked();
        } catch (const EPgNativeException& e) {
            return {false, e.SqlState, e.Message()};
        }
    }
    if (utf8.find('\0') != std::string_view::npos)
        return {false, L"22021", L"O comando contém um caractere nulo"};
    const std::string text = ToClientText(utf8);
    pq::PGconn* conn = conn_.get();
    if (!api_->PQsendQuery(conn, text.c_str()))
        return {false, L"", TrimRight(FromClientText(api_->PQerrorMessage(conn)))};
    api_->PQsetSingleRowMode(conn);
    while (pq::unique_pgresult result{api_->PQgetResult(conn), pq::ResultDeleter{api_}}) {
        switch (api_->PQresultStatus(result.get())) {
        case pq::PGRES_FATAL_ERROR:
        case pq::PGRES_BAD_RESPONSE:
            if (outcome.Ok) {
                outcome.Ok = false;
                outcome.SqlState = FromClientText(api_->PQresultErrorField(result.get(), pq::PG_DIAG_SQLSTATE));
                const char* primary = api_->PQresultErrorField(result.get(), pq::PG_DIAG_MESSAGE_PRIMARY);
                outcome.Message = TrimRight(FromClientText(primary ? primary : api_->PQresultErrorMessage(result.get())));
            }
            break;
        case pq::PGRES_COPY_IN:
            // A script has no data to feed COPY ... FROM STDIN: end it with an error.
            api_->PQputCopyEnd(conn, "COPY FROM STDIN is not supported in scripts");
            break;
        case pq::PGRES_COPY_OUT: {
            char* buffer = nullptr;
            while (api_->PQgetCopyData(conn, &buffer, 0) > 0) {
                api_->PQfreemem(buffer);
                buffer = nullptr;
            }
            break;
        }
        default:
            break;  // rows, one at a time, are dropped with their result
        }
    }
    if (outcome.Ok && !UsableLocked()) {
        outcome = {false, L"08006", TrimRight(FromClientText(api_->PQerrorMessage(conn)))};
    }
    return outcome;
}

TRowSet TFDConnection::QueryRows(const String& sql) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!UsableLocked()) OpenLocked();
    const std::string text = utf8_ ? Utf16ToUtf8(sql) : Utf16ToAnsi(sql);
    pq::unique_pgresult result{api_->PQexec(conn_.get(), text.c_str()), pq::ResultDeleter{api_}};
    const int status = result ? api_->PQresultStatus(result.get()) : pq::PGRES_FATAL_ERROR;
    if (status != pq::PGRES_TUPLES_OK && status != pq::PGRES_COMMAND_OK) {
        const String state = result ? FromClientText(api_->PQresultErrorField(result.get(), pq::PG_DIAG_SQLSTATE)) : String();
        const String message = result ? FromClientText(api_->PQresultErrorMessage(result.get()))
                                      : FromClientText(api_->PQerrorMessage(conn_.get()));
        throw EPgNativeException(TrimRight(message), state);
    }
    TRowSet rows;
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
