/*
 * Builds a dialog template in memory and runs it modally with DialogBoxIndirectParamW. A
 * TChoiceState on the caller's stack is passed as the dialog's parameter: ChoiceProc fills the
 * list from it and writes the picked index back into it, which ChooseFromList then returns.
 * ConfirmWarning is a plain yes/no message box titled with the application's title.
 */
#include "vcl/ListChoice.h"

#include <windows.h>

#include <cstring>

#include "vcl/Application.h"

namespace tarpelo::vcl {

namespace {

// Differs from kListChoiceList, IDOK and IDCANCEL, so each control's id is unique.
constexpr int kPrompt = 101;

// Lives on ChooseFromList's stack for the whole modal loop; the pointers borrow the caller's
// arguments.
struct TChoiceState {
    const String* prompt;
    const std::vector<String>* lines;
    std::optional<size_t> picked;
};

// An in-memory dialog template: DLGTEMPLATE and DLGITEMTEMPLATE records, each aligned to a
// DWORD, with their texts as zero-ended UTF-16 and the predefined classes by atom.
class TTemplate {
public:
    // After the fixed header come the menu, the class and the title. Because the style carries
    // DS_SETFONT, the point size and face follow. items must equal the number of Item calls.
    void Dialog(DWORD style, short cx, short cy, const String& title, WORD items) {
        Align();
        DLGTEMPLATE t{};
        t.style = style;
        t.cdit = items;
        t.cx = cx;
        t.cy = cy;
        Append(&t, sizeof t);
        Word(0);  // no menu
        Word(0);  // the standard class
        Text(title);
        Word(9);  // point size, with DS_SETFONT
        Text(L"MS Shell Dlg");
    }
    void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom, const String& text) {
        Align();
        DLGITEMTEMPLATE t{};
        t.style = style | WS_CHILD | WS_VISIBLE;
        t.x = x;
        t.y = y;
        t.cx = cx;
        t.cy = cy;
        t.id = id;
        Append(&t, sizeof t);
        // 0xFFFF marks that the next word is a class atom, not a class name.
        Word(0xFFFF);
        Word(atom);
        Text(text);
        Word(0);  // no creation data
    }
    // Valid only while the template lives and nothing more is appended, since growing the vector
    // can move its storage.
    const DLGTEMPLATE* Data() const { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }

private:
    void Append(const void* data, size_t size) {
        const size_t at = bytes_.size();
        bytes_.resize(at + size);
        std::memcpy(bytes_.data() + at, data, size);
    }
    void Word(WORD w) { Append(&w, sizeof w); }
    // The size includes the terminating zero.
    void Text(const String& s) { Append(s.c_str(), (s.size() + 1) * sizeof(wchar_t)); }
    // Pads to the next multiple of four; for example, 18 bytes become 20.
    void Align() { bytes_.resize((bytes_.size() + 3) & ~size_t{3}); }
    std::vector<unsigned char> bytes_;
};

INT_PTR CALLBACK ChoiceProc(HWND box, UINT message, WPARAM wp, LPARAM lp) {
    // Before WM_INITDIALOG this reads zero, but only WM_INITDIALOG and WM_COMMAND use state, and
    // they come after it is stored.
    auto* state = reinterpret_cast<TChoiceState*>(GetWindowLongPtrW(box, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            SetWindowLongPtrW(box, DWLP_USER, lp);
            state = reinterpret_cast<TChoiceState*>(lp);
            SetDlgItemTextW(box, kPrompt, state->prompt->c_str());
            HWND list = GetDlgItem(box, kListChoiceList);
            for (const String& line : *state->lines) SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
            // With no lines this selects nothing, and OK then returns no index.
            SendMessageW(list, LB_SETCURSEL, 0, 0);
            SetFocus(list);
            // FALSE tells the dialog manager not to move the focus away from the list.
            return FALSE;  // the focus is set
        }
        case WM_COMMAND: {
            const int id = LOWORD(wp);
            // A double click on a line acts as OK.
            const bool doubleClick = id == kListChoiceList && HIWORD(wp) == LBN_DBLCLK;
            if (id == IDOK || doubleClick) {
                const LRESULT at = SendDlgItemMessageW(box, kListChoiceList, LB_GETCURSEL, 0, 0);
                // LB_ERR, meaning no selection, leaves picked empty even though OK was pressed.
                if (at != LB_ERR) state->picked = static_cast<size_t>(at);
                EndDialog(box, IDOK);
                return TRUE;
            }
            // Esc and the close box also arrive as IDCANCEL.
            if (id == IDCANCEL) {
                EndDialog(box, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// Falls back to a fixed title when there is no application object.
String Title() { return Application ? Application->Title() : String(L"Tarpelo"); }

}  // namespace

std::optional<size_t> ChooseFromList(const String& title, const String& prompt, const std::vector<String>& lines) {
    // Dialog units; the system scales them with the font and the screen's DPI.
    TTemplate t;
    t.Dialog(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU, 260, 170, title, 4);
    t.Item(SS_LEFT, 7, 7, 246, 18, kPrompt, 0x0082, String());
    t.Item(LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 28, 246, 112, kListChoiceList, 0x0083, String());
    t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 149, 148, 50, 14, IDOK, 0x0080, L"OK");
    t.Item(BS_PUSHBUTTON | WS_TABSTOP, 203, 148, 50, 14, IDCANCEL, 0x0080, L"Cancelar");
    TChoiceState state{&prompt, &lines, std::nullopt};
    // The active window owns the box and is disabled during the modal loop. The return value is
    // ignored: the result comes only from state.picked, so a box that fails to open also gives
    // nothing.
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.Data(), GetActiveWindow(), ChoiceProc,
                            reinterpret_cast<LPARAM>(&state));
    return state.picked;
}

bool ConfirmWarning(const String& text) {
    // MB_DEFBUTTON2 makes "No" the default, so pressing Enter does not confirm.
    return MessageBoxW(GetActiveWindow(), text.c_str(), Title().c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

}  // namespace tarpelo::vcl
