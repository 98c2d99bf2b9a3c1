#include "vcl/Dialogs.h"

#include <windows.h>

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/Paths.h"
#include "vcl/Application.h"

namespace tarpelo::vcl {

namespace {

// An address as the error box prints it: upper-case hex, two digits per byte of a pointer.
String PointerDigits(uintptr_t value) {
    String digits(2 * sizeof(void*), L'0');
    for (size_t i = digits.size(); i-- > 0; value >>= 4) digits[i] = L"0123456789ABCDEF"[value & 0xF];
    return digits;
}

String DemangledTypeName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    String result = Utf8ToUtf16(status == 0 && name ? name : type.name());
    std::free(name);
    return result;
}

}  // namespace

namespace {

void ShowBox(const String& text, UINT icon) {
    HWND owner = GetActiveWindow();
    // Without a window of ours to own it the box is modal to all of them.
    MessageBoxW(owner, text.c_str(), Application->Title().c_str(), MB_OK | icon | (owner ? 0 : MB_TASKMODAL));
}

}  // namespace

void ShowMessage(const String& text) { ShowBox(text, 0); }
void ShowError(const String& text) { ShowBox(text, MB_ICONERROR); }
void ShowWarning(const String& text) { ShowBox(text, MB_ICONWARNING); }

namespace {

// What the box says about the error: its class, its message and where it was raised.
struct TRaisedError {
    String className = L"Exception";
    String message;
    const void* address = nullptr;
};

TRaisedError DescribeRaised(std::exception_ptr error) {
    TRaisedError d;
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        d.className = e.ClassName();
        d.message = e.Message();
        d.address = e.ExceptAddr();
    } catch (const std::exception& e) {
        d.className = DemangledTypeName(typeid(e));
        d.message = Utf8ToUtf16(e.what());
    } catch (...) {
    }
    return d;
}

// The module holding address (the executable when unknown), and address's offset in it.
HMODULE ModuleOf(const void* address, uintptr_t& offset) {
    HMODULE module = nullptr;
    if (!address ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        module = GetModuleHandleW(nullptr);
    }
    offset = address ? reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module) : 0;
    return module;
}

}  // namespace

int ShowFatalStartupError(std::exception_ptr error) {
    TRaisedError d = DescribeRaised(error);
    uintptr_t offset = 0;
    wchar_t modulePath[MAX_PATH] = L"";
    GetModuleFileNameW(ModuleOf(d.address, offset), modulePath, MAX_PATH);

    // This box's own rule: a full stop unless the message is empty or ends in one.
    if (!d.message.empty() && d.message.back() != L'.') d.message += L'.';
    const String text = L"Exception " + d.className + L" in module " + ExtractFileName(modulePath) + L" at " +
                        PointerDigits(offset) + L".\r\n" + d.message + L"\r\n";
    MessageBoxW(nullptr, text.c_str(), L"Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    return 1;
}

}  // namespace tarpelo::vcl
