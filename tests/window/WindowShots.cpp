// Drives the real Tarpelo.exe for scripts/screenshots.sh: finds its window, checks that every
// control is scaled to the display's DPI, lies inside its parent, overlaps no sibling and shows
// its whole text; tells the script when to take the picture of the window; opens the title
// bar's menu and tells it again; closes the menu; clicks "Executar
// SQL"; waits until the overlay shows the bar and the time left; checks the overlay the same
// way; tells the script again; and closes the window once the run has ended.
// Usage: WindowShots <folder shared with the script>
// Exit code 0 when every check held; 1 with the faults on standard output.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/AppProcess.h"

using namespace tarpelo::testing;

namespace {

int faults = 0;
int dpi = 96;

void Fault(const std::wstring& what) {
    ++faults;
    std::printf("FALHA: %ls\n", what.c_str());
}

std::wstring Describe(HWND hwnd) {
    return WindowClass(hwnd) + L" \"" + WindowText(hwnd) + L"\"";
}

std::wstring RectText(const RECT& r) {
    return std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L" " + std::to_wstring(r.right - r.left) + L"x" +
           std::to_wstring(r.bottom - r.top);
}

std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> all, direct;
    EnumChildWindows(parent, enum_windows::Add, reinterpret_cast<LPARAM>(&all));
    for (HWND h : all)
        if (GetParent(h) == parent && IsWindowVisible(h)) direct.push_back(h);
    return direct;
}

// The text's width in the control's own font, against the control's client width.
void CheckTextFits(HWND hwnd) {
    const std::wstring text = WindowText(hwnd);
    if (text.empty() || WindowClass(hwnd) == L"msctls_progress32") return;
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    RECT client;
    GetClientRect(hwnd, &client);
    if (size.cx > client.right || size.cy > client.bottom)
        Fault(Describe(hwnd) + L": o texto mede " + std::to_wstring(size.cx) + L"x" + std::to_wstring(size.cy) +
              L", o controle " + std::to_wstring(client.right) + L"x" + std::to_wstring(client.bottom));
}

// Every visible child inside its parent's client area, no two siblings over each other, and
// every text whole; then the same one level down.
void CheckTree(HWND parent) {
    RECT client;
    GetClientRect(parent, &client);
    const std::vector<HWND> children = Children(parent);
    for (size_t i = 0; i < children.size(); ++i) {
        const RECT r = ChildBounds(children[i]);
        std::printf("  %ls em %ls\n", Describe(children[i]).c_str(), RectText(r).c_str());
        if (r.left < 0 || r.top < 0 || r.right > client.right || r.bottom > client.bottom)
            Fault(Describe(children[i]) + L" sai de " + Describe(parent) + L": " + RectText(r) + L" em " +
                  RectText(client));
        for (size_t k = i + 1; k < children.size(); ++k) {
            RECT other = ChildBounds(children[k]), both;
            if (IntersectRect(&both, &r, &other)) Fault(Describe(children[i]) + L" cobre " + Describe(children[k]));
        }
        CheckTextFits(children[i]);
        CheckTree(children[i]);
    }
}

void CheckScaled(const wchar_t* what, int actual, int at96) {
    const int expected = MulDiv(at96, dpi, 96);
    if (actual < expected - 2 || actual > expected + 2)
        Fault(std::wstring(what) + L" mede " + std::to_wstring(actual) + L", esperado " + std::to_wstring(expected) +
              L" a " + std::to_wstring(dpi) + L" DPI");
}

bool WaitForFile(const std::wstring& path, int timeoutMs) {
    return WaitUntil([&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }, timeoutMs, 50);
}

void WriteFile(const std::wstring& path, const std::string& text) {
    if (FILE* f = _wfopen(path.c_str(), L"wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

std::string ScreenRect(HWND hwnd) {
    RECT r;
    GetWindowRect(hwnd, &r);
    char text[80];
    std::snprintf(text, sizeof text, "%ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
    return text;
}

HWND FindMainWindow() {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            std::vector<HWND> all;
            EnumWindows(enum_windows::Add, reinterpret_cast<LPARAM>(&all));
            const std::wstring executar = L"Executar SQL";
            for (HWND h : all)
                if (IsWindowVisible(h) && FindChild(h, L"Button", &executar)) found = h;
            return found != nullptr;
        },
        60000, 100);
    return found;
}

// The open popup menu of the program's thread, if any.
HWND FindMenu(DWORD thread) {
    for (HWND h : TopWindowsOfThread(thread))
        if (IsWindowVisible(h) && WindowClass(h) == L"#32768") return h;
    return nullptr;
}

// The smallest rectangle holding both windows, as the script's geometry.
std::string ScreenRectOfBoth(HWND a, HWND b) {
    RECT ra, rb, both;
    GetWindowRect(a, &ra);
    GetWindowRect(b, &rb);
    UnionRect(&both, &ra, &rb);
    char text[80];
    std::snprintf(text, sizeof text, "%ldx%ld+%ld+%ld\n", both.right - both.left, both.bottom - both.top, both.left,
                  both.top);
    return text;
}

// The title bar's menu, opened as Alt+Space opens it (a right click on the title bar opens
// the same menu on Windows; on the virtual display the window manager would answer that one),
// pictured with the window, then closed.
void ShootTitleBarMenu(HWND main, const std::wstring& folder) {
    const DWORD thread = GetWindowThreadProcessId(main, nullptr);
    SetForegroundWindow(main);
    PostMessageW(main, WM_SYSCOMMAND, SC_KEYMENU, L' ');
    HWND menu = nullptr;
    if (!WaitUntil([&] { return (menu = FindMenu(thread)) != nullptr; }, 10000, 50)) {
        Fault(L"o menu da barra de título não abriu");
        return;
    }
    Sleep(300);  // drawn
    WriteFile(folder + L"menu.ready", ScreenRectOfBoth(main, menu));
    if (!WaitForFile(folder + L"menu.shot", 60000)) Fault(L"a foto do menu não foi tirada");
    // Ends the menu's own loop, not only its popup: a loop left running would keep the
    // window's close from ending the program.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(main, WM_CANCELMODE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
    if (!WaitUntil([&] { return !FindMenu(thread); }, 5000, 50)) Fault(L"o menu da barra de título não fechou");
}

// The overlay's carrier: a window of the program's thread holding the bar.
HWND FindCarrier(DWORD thread, HWND& bar) {
    for (HWND h : TopWindowsOfThread(thread)) {
        if (!IsWindowVisible(h)) continue;
        if ((bar = FindChild(h, L"msctls_progress32"))) return h;
    }
    return nullptr;
}

std::wstring TimeLeftText(HWND carrier) {
    for (HWND h : Children(carrier)) {
        const std::wstring text = WindowText(h);
        if (text.rfind(L"faltam", 0) == 0) return text;
    }
    return L"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::printf("Uso: WindowShots <pasta>\n");
        return 2;
    }
    SetProcessDPIAware();
    const std::wstring folder = std::wstring(argv[1]) + L"\\";
    HDC screen = GetDC(nullptr);
    dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    std::printf("DPI %d\n", dpi);

    HWND main = FindMainWindow();
    if (!main) {
        Fault(L"a janela do Tarpelo não apareceu");
        return 1;
    }
    const std::wstring executar = L"Executar SQL";
    HWND button = FindChild(main, L"Button", &executar);
    RECT client;
    GetClientRect(main, &client);
    CheckScaled(L"a largura da janela", client.right, 490);
    CheckScaled(L"a altura da janela", client.bottom, 153);
    // Another process's font handle cannot be read here: the button's own height stands for it.
    CheckScaled(L"a altura do botão", ChildBounds(button).bottom - ChildBounds(button).top, 41);
    std::printf("janela %ls\n", RectText(client).c_str());
    CheckTree(main);
    WriteFile(folder + L"window.ready", ScreenRect(main));
    if (!WaitForFile(folder + L"window.shot", 60000)) Fault(L"a foto da janela não foi tirada");
    ShootTitleBarMenu(main, folder);

    PostMessageW(button, BM_CLICK, 0, 0);
    const DWORD thread = GetWindowThreadProcessId(main, nullptr);
    HWND bar = nullptr, carrier = nullptr;
    // The bar under way and the time left shown: the picture tells the most then.
    const bool shown = WaitUntil(
        [&] {
            carrier = FindCarrier(thread, bar);
            return carrier && SendMessageW(bar, PBM_GETPOS, 0, 0) > 0 && !TimeLeftText(carrier).empty();
        },
        60000, 50);
    if (!shown) {
        Fault(L"o andamento não mostrou a barra e o tempo restante");
    } else {
        std::printf("barra %d de %d, %ls\n", static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)),
                    static_cast<int>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)), TimeLeftText(carrier).c_str());
        CheckScaled(L"a altura da barra", ChildBounds(bar).bottom - ChildBounds(bar).top, 10);
        CheckTree(carrier);
        WriteFile(folder + L"overlay.ready", ScreenRect(main));
        if (!WaitForFile(folder + L"overlay.shot", 60000)) Fault(L"a foto do andamento não foi tirada");
    }
    // The run ends by itself; then the window may close.
    if (!WaitUntil([&] { return !FindCarrier(thread, bar); }, 120000, 100)) Fault(L"a execução não terminou");
    // The overlay goes before the run's end is handled: closing is refused until the button is
    // back on.
    if (!WaitUntil([&] { return IsWindowEnabled(button) != FALSE; }, 30000, 50)) Fault(L"o botão não voltou");
    PostMessageW(main, WM_CLOSE, 0, 0);
    std::printf(faults ? "%d falha(s)\n" : "tudo certo\n", faults);
    return faults ? 1 : 0;
}
