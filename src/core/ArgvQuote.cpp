#include "core/ArgvQuote.h"

namespace tarpelo {

String QuoteArgument(const String& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == String::npos) return argument;
    String quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each one is doubled and
        // the quote escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // Before the closing quote, every backslash is doubled, or the last would escape it.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

String QuoteCommandLine(const String& program, const std::vector<String>& arguments) {
    // argv[0] ends at the next quote, with no escapes: a program path holds no quote.
    String line = L"\"" + program + L"\"";
    for (const String& a : arguments) line += L" " + QuoteArgument(a);
    return line;
}

}  // namespace tarpelo
