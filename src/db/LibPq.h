// The PostgreSQL client library, loaded at run time. Only the few entry points the layer
// uses are declared here, in one table filled once per loaded library; nothing outside the
// database layer sees a libpq type.
#pragma once

#include <windows.h>

#include <memory>

#include "core/SysUtils.h"
#include "win/Handles.h"

namespace tarpelo::db::pq {

struct PGconn;
struct PGresult;
struct PGcancel;
struct PGnotify;

constexpr int CONNECTION_OK = 0;

constexpr int PGRES_EMPTY_QUERY = 0;
constexpr int PGRES_COMMAND_OK = 1;
constexpr int PGRES_TUPLES_OK = 2;
constexpr int PGRES_COPY_OUT = 3;
constexpr int PGRES_COPY_IN = 4;
constexpr int PGRES_BAD_RESPONSE = 5;
constexpr int PGRES_NONFATAL_ERROR = 6;
constexpr int PGRES_FATAL_ERROR = 7;
constexpr int PGRES_COPY_BOTH = 8;
constexpr int PGRES_SINGLE_TUPLE = 9;
constexpr int PGRES_PIPELINE_SYNC = 10;
constexpr int PGRES_PIPELINE_ABORTED = 11;

// PQtransactionStatus: the session's transaction state once nothing is in progress.
constexpr int PQTRANS_IDLE = 0;
constexpr int PQTRANS_ACTIVE = 1;
constexpr int PQTRANS_INTRANS = 2;
constexpr int PQTRANS_INERROR = 3;
constexpr int PQTRANS_UNKNOWN = 4;

constexpr int PG_DIAG_SEVERITY = 'S';
constexpr int PG_DIAG_SEVERITY_NONLOCALIZED = 'V';
constexpr int PG_DIAG_SQLSTATE = 'C';
constexpr int PG_DIAG_MESSAGE_PRIMARY = 'M';
constexpr int PG_DIAG_MESSAGE_DETAIL = 'D';
constexpr int PG_DIAG_MESSAGE_HINT = 'H';

using PQnoticeReceiver = void (*)(void* arg, const PGresult* res);

// libpq's exports use the C calling convention on both architectures.
struct TLibPq {
    PGconn* (*PQconnectdbParams)(const char* const* keywords, const char* const* values, int expandDbname);
    int (*PQstatus)(const PGconn* conn);
    char* (*PQerrorMessage)(const PGconn* conn);
    void (*PQfinish)(PGconn* conn);
    const char* (*PQparameterStatus)(const PGconn* conn, const char* name);
    int (*PQsendQuery)(PGconn* conn, const char* query);
    int (*PQsetSingleRowMode)(PGconn* conn);
    PGresult* (*PQgetResult)(PGconn* conn);
    PGresult* (*PQexec)(PGconn* conn, const char* query);
    int (*PQresultStatus)(const PGresult* res);
    char* (*PQresultErrorMessage)(const PGresult* res);
    char* (*PQresultErrorField)(const PGresult* res, int field);
    void (*PQclear)(PGresult* res);
    int (*PQntuples)(const PGresult* res);
    int (*PQnfields)(const PGresult* res);
    char* (*PQfname)(const PGresult* res, int column);
    char* (*PQgetvalue)(const PGresult* res, int row, int column);
    int (*PQgetisnull)(const PGresult* res, int row, int column);
    int (*PQputCopyEnd)(PGconn* conn, const char* errorMessage);
    int (*PQgetCopyData)(PGconn* conn, char** buffer, int async);
    void (*PQfreemem)(void* ptr);
    int (*PQbackendPID)(const PGconn* conn);
    PQnoticeReceiver (*PQsetNoticeReceiver)(PGconn* conn, PQnoticeReceiver proc, void* arg);
    PGcancel* (*PQgetCancel)(PGconn* conn);
    int (*PQcancel)(PGcancel* cancel, char* errbuf, int errbufsize);
    void (*PQfreeCancel)(PGcancel* cancel);
    int (*PQsocket)(const PGconn* conn);
    int (*PQconsumeInput)(PGconn* conn);
    int (*PQisBusy)(PGconn* conn);
    int (*PQputCopyData)(PGconn* conn, const char* buffer, int nbytes);
    int (*PQsendQueryParams)(PGconn* conn, const char* command, int nParams, const unsigned* paramTypes,
                             const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                             int resultFormat);
    int (*PQsetnonblocking)(PGconn* conn, int arg);
    int (*PQflush)(PGconn* conn);
    int (*PQtransactionStatus)(const PGconn* conn);
    char* (*PQcmdStatus)(PGresult* res);
    PGnotify* (*PQnotifies)(PGconn* conn);
    // Pipeline mode came with libpq 14: null when the library is older.
    int (*PQenterPipelineMode)(PGconn* conn);
    int (*PQexitPipelineMode)(PGconn* conn);
    int (*PQpipelineSync)(PGconn* conn);
    bool HasPipelineMode() const { return PQenterPipelineMode && PQexitPipelineMode && PQpipelineSync; }
    // What the session's TLS is: null when the library has no TLS support built in.
    int (*PQsslInUse)(PGconn* conn);
    const char* (*PQsslAttribute)(PGconn* conn, const char* attributeName);
};

// A loaded client library and its entry points; frees the library when destroyed.
class TLibPqLibrary {
public:
    // Loads the library under the given name: a bare name goes through the system's library
    // search (program folder first, never the current folder); a name with a folder part is
    // loaded from that folder. Raises EFDException naming the library or the missing entry
    // point, with the system's reason.
    static std::unique_ptr<TLibPqLibrary> Load(const String& name);

    const TLibPq& Api() const { return api_; }
    // The full path the system loaded the library from.
    String FileName() const;

private:
    TLibPqLibrary() = default;
    win::unique_hmodule module_;
    TLibPq api_{};
};

// The process's client library: loaded on first use under the given name, and kept until
// the process ends, whatever name later callers pass.
const TLibPq& PgDriver(const String& vendorLib);
bool PgDriverLoaded();
// The name the process's client library was loaded under (empty before).
String PgDriverName();

struct ResultDeleter {
    const TLibPq* api;
    void operator()(PGresult* r) const { if (r) api->PQclear(r); }
};
using unique_pgresult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    const TLibPq* api;
    void operator()(PGconn* c) const { if (c) api->PQfinish(c); }
};
using unique_pgconn = std::unique_ptr<PGconn, ConnDeleter>;

struct CancelDeleter {
    const TLibPq* api;
    void operator()(PGcancel* c) const { if (c) api->PQfreeCancel(c); }
};
using unique_pgcancel = std::unique_ptr<PGcancel, CancelDeleter>;

}  // namespace tarpelo::db::pq
