// The pick-one box and the warning question, driven from a second thread as a user would.
#include "vcl/ListChoice.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/AppProcess.h"
#include "vcl/Application.h"

using namespace tarpelo;
using namespace tarpelo::vcl;
using namespace tarpelo::testing;

namespace {

// The box of this process's UI thread once it shows, or null after 10 s.
HWND WaitForBox(DWORD thread) {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            // Walks every top-level window of the UI thread; the assignment inside the return both
            // records the first message box and ends the wait.
            for (HWND w : TopWindowsOfThread(thread))
                if (IsMessageBox(w)) return (found = w) != nullptr;
            return false;
        },
        10000);
    return found;
}

std::vector<std::wstring> ListLines(HWND list) {
    std::vector<std::wstring> lines;
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        // Sized to the reported length plus one for the null LB_GETTEXT writes, then cut to the
        // count it returns, so the null is dropped and the strings compare equal to the inputs.
        std::wstring text(static_cast<size_t>(SendMessageW(list, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
        text.resize(static_cast<size_t>(SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()))));
        lines.push_back(text);
    }
    return lines;
}

// Each row is one user action made from a helper thread while ChooseFromList holds this thread in
// its modal loop. The expected result is the index of the chosen line, or nothing for Cancelar and
// for closing.
TEST(ListChoice, PicksTheSelectedLineOrNothing) {
    Application->Initialize();
    const std::vector<String> lines = {L"14/12/2026 07:31:05 — 12 MB", L"13/12/2026 18:00:00 — 11 MB",
                                       L"12/12/2026 09:15:30 — 1.234 MB"};
    struct Row {
        const char* name;
        std::function<void(HWND box, HWND list)> act;
        std::optional<size_t> picked;
    };
    // Sent with a 5 s timeout and SMTO_ABORTIFHUNG, so a box that has stopped handling messages
    // cannot block the helper thread forever.
    const auto command = [](HWND box, int id, int code = 0) {
        SendMessageTimeoutW(box, WM_COMMAND, MAKEWPARAM(id, code), 0, SMTO_ABORTIFHUNG, 5000, nullptr);
    };
    const Row rows[] = {
        {"OK on the first line", [&](HWND box, HWND) { command(box, IDOK); }, 0},
        {"third line, OK",
         [&](HWND box, HWND list) {
             SendMessageW(list, LB_SETCURSEL, 2, 0);
             command(box, IDOK);
         },
         2},
        {"double click on the second",
         [&](HWND box, HWND list) {
             SendMessageW(list, LB_SETCURSEL, 1, 0);
             SendMessageTimeoutW(box, WM_COMMAND, MAKEWPARAM(kListChoiceList, LBN_DBLCLK),
                                 reinterpret_cast<LPARAM>(list), SMTO_ABORTIFHUNG, 5000, nullptr);
         },
         1},
        {"Cancelar", [&](HWND box, HWND list) {
             SendMessageW(list, LB_SETCURSEL, 2, 0);
             command(box, IDCANCEL);
         }, std::nullopt},
        {"closed", [&](HWND box, HWND) { PostMessageW(box, WM_CLOSE, 0, 0); }, std::nullopt},
    };
    // The box is created on this thread by ChooseFromList, so this id is the one WaitForBox
    // watches.
    const DWORD uiThread = GetCurrentThreadId();
    for (size_t i = 0; i < std::size(rows); ++i) {
        std::vector<std::wstring> seen;
        std::wstring title, prompt;
        // Started before ChooseFromList because that call only returns once the box is dismissed;
        // the helper reads the title, the prompt (control 101) and the list lines, then acts.
        std::thread user([&] {
            HWND box = WaitForBox(uiThread);
            // With no box within 10 s nothing is read, so the title, prompt and line checks fail
            // for this row.
            if (!box) return;
            title = WindowText(box);
            prompt = WindowText(GetDlgItem(box, 101));
            HWND list = GetDlgItem(box, kListChoiceList);
            seen = ListLines(list);
            rows[i].act(box, list);
        });
        const std::optional<size_t> picked = ChooseFromList(L"Restaurar cópia de segurança", L"Escolha a cópia:", lines);
        // Joined before the checks so the strings written by the helper are complete when
        // compared.
        user.join();
        EXPECT_EQ(picked, rows[i].picked) << "row " << i << " (" << rows[i].name << ")";
        EXPECT_EQ(seen, lines) << "row " << i;
        EXPECT_EQ(title, L"Restaurar cópia de segurança") << "row " << i;
        EXPECT_EQ(prompt, L"Escolha a cópia:") << "row " << i;
    }
}

// ConfirmWarning must give true only for IDYES; IDNO and the default button both give false.
TEST(ListChoice, WarningAnswersYesOnlyWhenAskedFor) {
    Application->Initialize();
    struct Row { int button; bool expected; };  // button 0: Enter, which presses the default one
    const Row rows[] = {{IDYES, true}, {IDNO, false}, {0, false}};
    const DWORD uiThread = GetCurrentThreadId();
    for (size_t i = 0; i < std::size(rows); ++i) {
        std::wstring text;
        std::thread user([&] {
            HWND box = WaitForBox(uiThread);
            if (!box) return;
            text = ReadMessageBox(box).text;
            // Enter alone must not say yes: "Não" is the default button.
            const WPARAM button = rows[i].button ? rows[i].button : SendMessageW(box, DM_GETDEFID, 0, 0) & 0xFFFF;
            SendMessageTimeoutW(box, WM_COMMAND, button, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
        });
        EXPECT_EQ(ConfirmWarning(L"Restaurar o banco loja?"), rows[i].expected) << "row " << i;
        // The join comes before text is compared, as text is written by the helper.
        user.join();
        EXPECT_EQ(text, L"Restaurar o banco loja?") << "row " << i;
    }
}

}  // namespace
