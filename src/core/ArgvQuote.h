// A command line for CreateProcess that a C program splits back into exactly the arguments it
// was made from: the Microsoft C runtime's rules (quotes around an argument with blanks or
// quotes or none at all, a quote inside escaped, backslashes doubled only before a quote).
// Pure.
#pragma once

#include <vector>

#include "core/SysUtils.h"

namespace tarpelo {

// One argument as it goes on the command line.
String QuoteArgument(const String& argument);

// The program's name first, then every argument, separated by one blank.
String QuoteCommandLine(const String& program, const std::vector<String>& arguments);

}  // namespace tarpelo
