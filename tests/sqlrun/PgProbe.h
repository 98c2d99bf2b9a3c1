// A tiny libpq client for tests that check the database after a run: loads libpq.dll beside
// the test, connects with the PG* environment (the sandbox's), runs one statement and gives the
// first column of every row as text.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarpelo::testing {

class PgProbe {
public:
    PgProbe() {
        lib_ = ::LoadLibraryW(L"libpq.dll");
        if (!lib_) throw std::runtime_error("libpq.dll not found beside the test");
        connectdb_ = reinterpret_cast<void* (*)(const char*)>(::GetProcAddress(lib_, "PQconnectdb"));
        status_ = reinterpret_cast<int (*)(const void*)>(::GetProcAddress(lib_, "PQstatus"));
        errorMessage_ = reinterpret_cast<const char* (*)(const void*)>(::GetProcAddress(lib_, "PQerrorMessage"));
        exec_ = reinterpret_cast<void* (*)(void*, const char*)>(::GetProcAddress(lib_, "PQexec"));
        resultStatus_ = reinterpret_cast<int (*)(const void*)>(::GetProcAddress(lib_, "PQresultStatus"));
        ntuples_ = reinterpret_cast<int (*)(const void*)>(::GetProcAddress(lib_, "PQntuples"));
        getvalue_ = reinterpret_cast<const char* (*)(const void*, int, int)>(::GetProcAddress(lib_, "PQgetvalue"));
        clear_ = reinterpret_cast<void (*)(void*)>(::GetProcAddress(lib_, "PQclear"));
        finish_ = reinterpret_cast<void (*)(void*)>(::GetProcAddress(lib_, "PQfinish"));
        conn_ = connectdb_("dbname=postgres options='-c client_min_messages=warning'");  // host, port, user and password from PG*
        if (status_(conn_) != 0) throw std::runtime_error(std::string("cannot connect: ") + errorMessage_(conn_));
    }
    ~PgProbe() {
        if (conn_) finish_(conn_);
        if (lib_) ::FreeLibrary(lib_);
    }
    PgProbe(const PgProbe&) = delete;
    PgProbe& operator=(const PgProbe&) = delete;

    // The first column of each row; raises when the statement fails.
    std::vector<std::string> Column(const std::string& sql) {
        void* res = exec_(conn_, sql.c_str());
        const int st = resultStatus_(res);
        if (st != 1 && st != 2) {  // PGRES_COMMAND_OK, PGRES_TUPLES_OK
            const std::string why = errorMessage_(conn_);
            clear_(res);
            throw std::runtime_error("statement failed: " + sql + ": " + why);
        }
        std::vector<std::string> out;
        for (int i = 0; i < ntuples_(res); ++i) out.emplace_back(getvalue_(res, i, 0));
        clear_(res);
        return out;
    }
    void Exec(const std::string& sql) { Column(sql); }

private:
    HMODULE lib_ = nullptr;
    void* conn_ = nullptr;
    void* (*connectdb_)(const char*) = nullptr;
    int (*status_)(const void*) = nullptr;
    const char* (*errorMessage_)(const void*) = nullptr;
    void* (*exec_)(void*, const char*) = nullptr;
    int (*resultStatus_)(const void*) = nullptr;
    int (*ntuples_)(const void*) = nullptr;
    const char* (*getvalue_)(const void*, int, int) = nullptr;
    void (*clear_)(void*) = nullptr;
    void (*finish_)(void*) = nullptr;
};

}  // namespace tarpelo::testing
