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

void ShowMessage(const String& text) {
    HWND owner = GetActiveWindow();
    // Without a window of ours to own it the box is modal to all of them.
    MessageBoxW(owner, text.c_str(), Application->Title().c_str(),
                MB_OK | (owner ? 0 : MB_TASKMODAL));
}

int ShowFatalStartupError(std::exception_ptr error) {
    String className = L"Exception";
    String message;
    const void* address = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        className = e.ClassName();
        message = e.Message();
        address = e.ExceptAddr();
    } catch (const std::exception& e) {
        className = DemangledTypeName(typeid(e));
        message = Utf8ToUtf16(e.what());
    } catch (...) {
    }

    HMODULE module = nullptr;
    if (!address ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        module = GetModuleHandleW(nullptr);
    }
    wchar_t modulePath[MAX_PATH] = L"";
    GetModuleFileNameW(module, modulePath, MAX_PATH);
    const uintptr_t offset =
        address ? reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module) : 0;

    // This box's own rule: a full stop unless the message is empty or ends in one.
    if (!message.empty() && message.back() != L'.') message += L'.';
    const String text = L"Exception " + className + L" in module " + ExtractFileName(modulePath) +
                        L" at " + PointerDigits(offset) + L".\r\n" + message + L"\r\n";
    MessageBoxW(nullptr, text.c_str(), L"Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    return 1;
}

}  // namespace tarpelo::vcl
