// The database layer's exceptions. The class name is what the last-resort error box shows.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo::db {

// Field lookups and dataset misuse.
TARPELO_EXCEPTION(EDatabaseError, Exception);
// The database layer's own failures: the client library cannot be loaded, a connection
// cannot be made.
TARPELO_EXCEPTION(EFDException, EDatabaseError);

// An error reported by the PostgreSQL client library or server, with its SQLSTATE when
// there is one.
class EPgNativeException : public EFDException {
public:
    EPgNativeException(String message, String sqlState)
        : EFDException(std::move(message)), SqlState(std::move(sqlState)) {}
    const wchar_t* ClassName() const override { return L"EPgNativeException"; }
    String SqlState;
};

}  // namespace tarpelo::db
