// Failed system calls as exceptions carrying the system's own message.
#pragma once

#include <windows.h>

#include <utility>

#include "core/SysUtils.h"

namespace tarpelo::win {

// The system's text for an error code, without the trailing line break.
String SysErrorMessage(DWORD code);

// Raises EOSError for GetLastError(), naming the call that failed.
[[noreturn]] void RaiseLastOSError(const wchar_t* call);

// "<call> falhou (código <code>): <system text>", what Cause holds for a failed call.
String DescribeOSError(const wchar_t* call, DWORD code);

// Raises E with the user's message followed by the system's reason for code, and keeps the
// failing call and its code in Cause. Take the code from GetLastError() right after the call,
// before anything else can overwrite it. Extra arguments go to E's constructor after the text.
template <typename E, typename... Extra>
[[noreturn]] void RaiseOSErrorAs(const wchar_t* call, DWORD code, const String& message, Extra&&... extra) {
    E error(message + L" " + WithFullStop(SysErrorMessage(code)), std::forward<Extra>(extra)...);
    error.Cause = DescribeOSError(call, code);
    throw error;
}

// Writes the whole buffer, in pieces a single WriteFile accepts; raises EOSError naming
// WriteFile when the system refuses or writes nothing.
void WriteAll(HANDLE file, const void* data, size_t size);

}  // namespace tarpelo::win
