// A modal box that lists lines and lets the user pick one: a prompt, a list, "OK" and
// "Cancelar". The list is the system's list box, so the keyboard and a double click work as
// everywhere else in Windows.
#pragma once

#include <optional>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo::vcl {

// The control ids inside the box, for tests that drive it from another thread.
constexpr int kListChoiceList = 100;

// Shows the box owned by the active window; the index of the line picked, or nothing when
// the box was cancelled or closed. The first line starts selected.
std::optional<size_t> ChooseFromList(const String& title, const String& prompt, const std::vector<String>& lines);

// The yes/no question before something that cannot be undone, "Não" the default answer.
bool ConfirmWarning(const String& text);

}  // namespace tarpelo::vcl
