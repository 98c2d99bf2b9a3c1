/*
 * Loads the PostgreSQL client library at run time and fills the table of entry points that the
 * database layer calls through. A missing required entry point raises EFDException naming the
 * library and the entry; a missing optional one leaves its slot null for callers to test. PgDriver
 * keeps one library for the whole process. The first caller loads it under a mutex, and every
 * later caller gets that same library whatever name it passes.
 */
#include "db/LibPq.h"

#include <mutex>

#include "db/Errors.h"
#include "db/SendBatch.h"
#include "win/Files.h"
#include "win/Win32Error.h"

namespace tarpelo::db::pq {

namespace {

// Resolves a required entry point, or raises with the system's GetProcAddress error. The FARPROC
// goes through void* to reach the slot's own function-pointer type.
template <typename F>
void Bind(HMODULE module, const String& name, const char* entry, F& slot) {
    ::SetLastError(0);
    FARPROC proc = ::GetProcAddress(module, entry);
    if (!proc)
        win::RaiseOSErrorAs<EFDException>(L"GetProcAddress", ::GetLastError(),
                                          L"A biblioteca cliente do PostgreSQL \"" + name + L"\" não tem a função \"" +
                                              Utf8ToUtf16(entry) + L"\":");
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(proc));
}

// An entry point the layer can do without: null when the library lacks it.
template <typename F>
void BindOptional(HMODULE module, const char* entry, F& slot) {
    // A missing entry leaves the slot null, which is what HasPipelineMode tests for the three
    // pipeline entries.
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, entry)));
}

}  // namespace

std::unique_ptr<TLibPqLibrary> TLibPqLibrary::Load(const String& name) {
    // The current folder is taken out of the search, so a libpq.dll planted in whatever
    // folder the program is started from is never loaded. Any folder set here does that;
    // the program folder (searched first anyway) is used rather than "", because Wine takes
    // "" as "reset" and searches the current folder again.
    ::SetDllDirectoryW(win::ProgramFolder().c_str());
    // The constructor is private, so the object is built with new inside this static member.
    std::unique_ptr<TLibPqLibrary> lib(new TLibPqLibrary());
    lib->module_.reset(::LoadLibraryW(name.c_str()));
    // From here on lib owns the module: if a later Bind raises, destroying the unique_ptr frees
    // the library again.
    if (!lib->module_)
        win::RaiseOSErrorAs<EFDException>(L"LoadLibraryW", ::GetLastError(),
                                          L"Não foi possível carregar a biblioteca cliente do PostgreSQL \"" + name + L"\":");
    HMODULE m = lib->module_.get();
    TLibPq& a = lib->api_;
    Bind(m, name, "PQconnectdbParams", a.PQconnectdbParams);
    Bind(m, name, "PQstatus", a.PQstatus);
    Bind(m, name, "PQerrorMessage", a.PQerrorMessage);
    Bind(m, name, "PQfinish", a.PQfinish);
    Bind(m, name, "PQparameterStatus", a.PQparameterStatus);
    Bind(m, name, "PQsendQuery", a.PQsendQuery);
    Bind(m, name, "PQsetSingleRowMode", a.PQsetSingleRowMode);
    Bind(m, name, "PQgetResult", a.PQgetResult);
    Bind(m, name, "PQexec", a.PQexec);
    Bind(m, name, "PQresultStatus", a.PQresultStatus);
    Bind(m, name, "PQresultErrorMessage", a.PQresultErrorMessage);
    Bind(m, name, "PQresultErrorField", a.PQresultErrorField);
    Bind(m, name, "PQclear", a.PQclear);
    Bind(m, name, "PQntuples", a.PQntuples);
    Bind(m, name, "PQnfields", a.PQnfields);
    Bind(m, name, "PQfname", a.PQfname);
    Bind(m, name, "PQgetvalue", a.PQgetvalue);
    Bind(m, name, "PQgetisnull", a.PQgetisnull);
    Bind(m, name, "PQputCopyEnd", a.PQputCopyEnd);
    Bind(m, name, "PQgetCopyData", a.PQgetCopyData);
    Bind(m, name, "PQfreemem", a.PQfreemem);
    Bind(m, name, "PQbackendPID", a.PQbackendPID);
    Bind(m, name, "PQsetNoticeReceiver", a.PQsetNoticeReceiver);
    Bind(m, name, "PQgetCancel", a.PQgetCancel);
    Bind(m, name, "PQcancel", a.PQcancel);
    Bind(m, name, "PQfreeCancel", a.PQfreeCancel);
    Bind(m, name, "PQsocket", a.PQsocket);
    Bind(m, name, "PQconsumeInput", a.PQconsumeInput);
    Bind(m, name, "PQisBusy", a.PQisBusy);
    Bind(m, name, "PQputCopyData", a.PQputCopyData);
    Bind(m, name, "PQsendQueryParams", a.PQsendQueryParams);
    Bind(m, name, "PQsetnonblocking", a.PQsetnonblocking);
    Bind(m, name, "PQflush", a.PQflush);
    Bind(m, name, "PQtransactionStatus", a.PQtransactionStatus);
    Bind(m, name, "PQcmdStatus", a.PQcmdStatus);
    Bind(m, name, "PQnotifies", a.PQnotifies);
    BindOptional(m, "PQenterPipelineMode", a.PQenterPipelineMode);
    BindOptional(m, "PQexitPipelineMode", a.PQexitPipelineMode);
    BindOptional(m, "PQpipelineSync", a.PQpipelineSync);
    BindOptional(m, "PQsslInUse", a.PQsslInUse);
    BindOptional(m, "PQsslAttribute", a.PQsslAttribute);
    // Without it every statement of a pipeline is a write of its own (see db/SendBatch.h).
    TSendBatch::Install(m);
    return lib;
}

// GetModuleFileNameW returns the number of characters copied without the terminator, so n is the
// path's length. On failure n is 0 and the result is empty; a longer path comes back cut to the
// buffer's size.
String TLibPqLibrary::FileName() const {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(module_.get(), buffer, static_cast<DWORD>(std::size(buffer)));
    return String(buffer, n);
}

namespace {
std::mutex g_driverLock;
std::unique_ptr<TLibPqLibrary> g_driver;
String g_driverName;
}  // namespace

const TLibPq& PgDriver(const String& vendorLib) {
    std::lock_guard<std::mutex> lock(g_driverLock);
    // If Load raises, g_driver stays null, so the next call tries again under its own name. Once a
    // load succeeds, that caller's name is the one kept.
    if (!g_driver) {
        g_driver = TLibPqLibrary::Load(vendorLib);
        g_driverName = vendorLib;
    }
    return g_driver->Api();
}

String PgDriverName() {
    std::lock_guard<std::mutex> lock(g_driverLock);
    return g_driverName;
}

// Lets callers learn whether the library is in without loading it, as PgDriver would.
bool PgDriverLoaded() {
    std::lock_guard<std::mutex> lock(g_driverLock);
    return g_driver != nullptr;
}

}  // namespace tarpelo::db::pq
