// The SQLSTATEs the program acts on, by the names PostgreSQL's error table gives them. A code
// compared anywhere in the program is named here, never written out where it is used.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo::db::sqlstate {

// Class 08: connection exceptions.
inline constexpr wchar_t kUnableToConnect[] = L"08001";  // sqlclient_unable_to_establish_sqlconnection
inline constexpr wchar_t kConnectionFailure[] = L"08006";
// Class 22: data exceptions.
inline constexpr wchar_t kCharacterNotInRepertoire[] = L"22021";
inline constexpr wchar_t kUntranslatableCharacter[] = L"22P05";
// Class 25: invalid transaction state.
inline constexpr wchar_t kInFailedSqlTransaction[] = L"25P02";
// Class 42: the object a statement names is not there.
inline constexpr wchar_t kUndefinedColumn[] = L"42703";
inline constexpr wchar_t kUndefinedFunction[] = L"42883";
inline constexpr wchar_t kUndefinedTable[] = L"42P01";
inline constexpr wchar_t kUndefinedObject[] = L"42704";
// Class 57: operator intervention.
inline constexpr wchar_t kQueryCanceled[] = L"57014";
inline constexpr wchar_t kAdminShutdown[] = L"57P01";

// What a DROP of a missing object fails with: the object is already gone, which is what the
// DROP was for.
inline bool IsMissingObject(const String& code) {
    return code == kUndefinedTable || code == kUndefinedColumn || code == kUndefinedFunction ||
           code == kUndefinedObject;
}

}  // namespace tarpelo::db::sqlstate
