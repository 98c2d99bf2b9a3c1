// One owner per Windows handle. A move-only wrapper that closes its handle exactly once and
// keeps GetLastError() as it was, so an error code read after a failed call survives the
// clean-up of everything that call's caller owned.
#pragma once

#include <windows.h>

#include <utility>

namespace tarpelo::win {

// What a kind of handle holds when it owns nothing, and which values are worth closing.
template <typename T>
struct NullIsInvalid {
    static T Invalid() { return nullptr; }
    static bool IsValid(T value) { return value != nullptr; }
};
// CreateFileW and FindFirstFileW fail with INVALID_HANDLE_VALUE, which is not a constant
// expression; a null handle is never closed either.
struct InvalidHandleValueIsInvalid {
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE value) { return value != INVALID_HANDLE_VALUE && value != nullptr; }
};

// A kind whose empty value is a constant other than null, such as INVALID_SOCKET.
template <typename T, T invalid>
struct ConstantIsInvalid {
    static T Invalid() { return invalid; }
    static bool IsValid(T value) { return value != invalid; }
};

template <typename T, void (*close)(T), typename Validity = NullIsInvalid<T>>
class UniqueAny {
public:
    UniqueAny() = default;
    explicit UniqueAny(T value) : value_(value) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueAny() { reset(); }

    T get() const { return value_; }
    explicit operator bool() const { return Validity::IsValid(value_); }
    T release() { return std::exchange(value_, Validity::Invalid()); }
    void reset(T value = Validity::Invalid()) {
        T old = std::exchange(value_, value);
        if (Validity::IsValid(old)) {
            const DWORD saved = ::GetLastError();
            close(old);
            ::SetLastError(saved);
        }
    }

private:
    T value_ = Validity::Invalid();
};

inline void CloseFind(HANDLE h) { ::FindClose(h); }
inline void CloseHandleVoid(HANDLE h) { ::CloseHandle(h); }
inline void FreeLibraryVoid(HMODULE h) { ::FreeLibrary(h); }
inline void DestroyWindowVoid(HWND h) { ::DestroyWindow(h); }
inline void DeleteObjectVoid(HGDIOBJ h) { ::DeleteObject(h); }
template <typename Interface>
void ReleaseInterface(Interface* p) {
    p->Release();
}

using unique_hfile = UniqueAny<HANDLE, CloseHandleVoid, InvalidHandleValueIsInvalid>;  // CreateFileW
using unique_hfind = UniqueAny<HANDLE, CloseFind, InvalidHandleValueIsInvalid>;        // FindFirstFileW
using unique_handle = UniqueAny<HANDLE, CloseHandleVoid>;
using unique_hmodule = UniqueAny<HMODULE, FreeLibraryVoid>;
using unique_hwnd = UniqueAny<HWND, DestroyWindowVoid>;
using unique_hgdiobj = UniqueAny<HGDIOBJ, DeleteObjectVoid>;
using unique_hfont = UniqueAny<HGDIOBJ, DeleteObjectVoid>;
// One reference to a COM interface.
template <typename Interface>
using unique_com = UniqueAny<Interface*, ReleaseInterface<Interface>>;

}  // namespace tarpelo::win
