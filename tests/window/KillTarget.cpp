// Helper program for the KillProcess tests: one window of class "TarpeloKillTarget" that
// behaves as the environment variable TARPELO_KILL_MODE says. "closes": WM_CLOSE destroys it and the program ends with code 7.
// "refuses": WM_CLOSE is declined (as a program that asks its user first would).
#include <windows.h>

#include <string>

namespace {

bool refuses = false;

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        if (refuses) return 0;
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(7);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    wchar_t mode[32] = L"";
    GetEnvironmentVariableW(L"TARPELO_KILL_MODE", mode, 32);
    refuses = std::wstring(mode) == L"refuses";
    WNDCLASSW wc{};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"TarpeloKillTarget";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowW(L"TarpeloKillTarget", mode, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                              nullptr, nullptr, instance, nullptr);
    if (!hwnd) return 3;
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}
