// One owner per Windows handle. A move-only wrapper that closes its handle exactly once and
// keeps GetLastError() as it was, so an error code read after a failed call survives the
// clean-up of everything that call's caller owned.
#pragma once

#include <windows.h>

#include <utility>

namespace tarpelo::win {

template <typename T, typename Close, Close close, T invalid>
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
    explicit operator bool() const { return value_ != invalid; }
    T release() { return std::exchange(value_, invalid); }
    void reset(T value = invalid) {
        T old = std::exchange(value_, value);
        if (old != invalid) {
            const DWORD saved = ::GetLastError();
            close(old);
            ::SetLastError(saved);
        }
    }
    // For APIs that return a handle through an out parameter.
    T* put() { reset(); return &value_; }

private:
    T value_ = invalid;
};

inline void CloseFind(HANDLE h) { ::FindClose(h); }
inline void CloseHandleVoid(HANDLE h) { ::CloseHandle(h); }
inline void FreeLibraryVoid(HMODULE h) { ::FreeLibrary(h); }
inline void DestroyWindowVoid(HWND h) { ::DestroyWindow(h); }
inline void DeleteObjectVoid(HGDIOBJ h) { ::DeleteObject(h); }

// INVALID_HANDLE_VALUE is not a constant expression, so these two use a small adapter.
template <void (*close)(HANDLE)>
class UniqueInvalidHandle {
public:
    UniqueInvalidHandle() = default;
    explicit UniqueInvalidHandle(HANDLE h) : h_(h) {}
    UniqueInvalidHandle(const UniqueInvalidHandle&) = delete;
    UniqueInvalidHandle& operator=(const UniqueInvalidHandle&) = delete;
    UniqueInvalidHandle(UniqueInvalidHandle&& o) noexcept : h_(o.release()) {}
    UniqueInvalidHandle& operator=(UniqueInvalidHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueInvalidHandle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        HANDLE old = std::exchange(h_, h);
        if (old != INVALID_HANDLE_VALUE && old != nullptr) {
            const DWORD saved = ::GetLastError();
            close(old);
            ::SetLastError(saved);
        }
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

using unique_hfile = UniqueInvalidHandle<CloseHandleVoid>;  // CreateFileW
using unique_hfind = UniqueInvalidHandle<CloseFind>;        // FindFirstFileW
using unique_handle = UniqueAny<HANDLE, decltype(&CloseHandleVoid), CloseHandleVoid, nullptr>;
using unique_hmodule = UniqueAny<HMODULE, decltype(&FreeLibraryVoid), FreeLibraryVoid, nullptr>;
using unique_hwnd = UniqueAny<HWND, decltype(&DestroyWindowVoid), DestroyWindowVoid, nullptr>;
using unique_hgdiobj = UniqueAny<HGDIOBJ, decltype(&DeleteObjectVoid), DeleteObjectVoid, nullptr>;
using unique_hfont = UniqueAny<HGDIOBJ, decltype(&DeleteObjectVoid), DeleteObjectVoid, nullptr>;

}  // namespace tarpelo::win
