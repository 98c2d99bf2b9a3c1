/*
 * Reads INI text line by line without copying it: ReadLine sorts a line into header, key or
 * neither as views into the caller's text, and ForEachLine tracks whether the first section of the
 * wanted name is open. IniValue keeps the first matching key; IniWithKeyReplaced rebuilds the text
 * from kept lines' exact bytes plus one new key line, returning nothing, not an empty text, on no
 * match.
 */
#include "core/IniText.h"

#include "core/Ascii.h"

namespace tarpelo {

namespace {

std::wstring_view Trimmed(std::wstring_view s) {
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// One line of the file: its text without the line break, and what it declares.
struct IniLine {
    std::wstring_view text;
    size_t start = 0;        // where the line starts in the file
    size_t end = 0;          // where the next line starts
    bool isSection = false;  // "[name]": name in name
    bool isKey = false;      // "name=value"
    std::wstring_view name;
    std::wstring_view value;
};

IniLine ReadLine(std::wstring_view text, size_t start) {
    IniLine line;
    line.start = start;
    const size_t newline = text.find(L'\n', start);
    line.end = newline == std::wstring_view::npos ? text.size() : newline + 1;
    // A line ends at "\n" and a "\r" before it is dropped below, so "a=1\r\n" gives text "a=1"
    // while end still lies past the "\n".
    std::wstring_view body = text.substr(start, (newline == std::wstring_view::npos ? text.size() : newline) - start);
    if (!body.empty() && body.back() == L'\r') body.remove_suffix(1);
    line.text = body;
    const std::wstring_view trimmed = Trimmed(body);
    if (trimmed.empty() || trimmed.front() == L';') return line;
    if (trimmed.front() == L'[') {
        const size_t close = trimmed.find(L']');
        line.isSection = true;
        // A header missing its "]" takes the rest of the line as the name: "[Main" names Main.
        line.name = Trimmed(trimmed.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
        return line;
    }
    const size_t equals = trimmed.find(L'=');
    if (equals == std::wstring_view::npos) return line;
    line.isKey = true;
    line.name = Trimmed(trimmed.substr(0, equals));
    line.value = Trimmed(trimmed.substr(equals + 1));
    // Quotes come off only in a matching pair: "'x'" gives x, while "'x" and a lone quote stay as
    // they are.
    if (line.value.size() >= 2 && (line.value.front() == L'"' || line.value.front() == L'\'') &&
        line.value.back() == line.value.front())
        line.value = line.value.substr(1, line.value.size() - 2);
    return line;
}

// Calls visit(line, inSection) for every line, inSection telling whether it lies in the
// first section named section.
template <typename Visit>
void ForEachLine(std::wstring_view text, std::wstring_view section, Visit visit) {
    bool seen = false;
    bool inside = false;
    for (size_t at = 0; at < text.size();) {
        const IniLine line = ReadLine(text, at);
        if (line.isSection) {
            // A later section of the same name never reopens, since seen stays set; header lines
            // themselves are reported as outside.
            inside = !seen && EqualsIgnoreCaseAscii(line.name, section);
            seen = seen || inside;
        }
        visit(line, inside && !line.isSection);
        at = line.end;
    }
}

}  // namespace

std::optional<String> IniValue(std::wstring_view text, std::wstring_view section, std::wstring_view key) {
    std::optional<String> found;
    ForEachLine(text, section, [&](const IniLine& line, bool inSection) {
        if (!found && inSection && line.isKey && EqualsIgnoreCaseAscii(line.name, key)) found = String(line.value);
    });
    return found;
}

std::optional<String> IniWithKeyReplaced(std::wstring_view text, std::wstring_view section, std::wstring_view oldKey,
                                         std::wstring_view newKey, std::wstring_view value) {
    String out;
    bool replaced = false;
    ForEachLine(text, section, [&](const IniLine& line, bool inSection) {
        const bool isOld = inSection && line.isKey && EqualsIgnoreCaseAscii(line.name, oldKey);
        const bool isNew = inSection && line.isKey && EqualsIgnoreCaseAscii(line.name, newKey);
        if (!isOld && !isNew) {
            out += text.substr(line.start, line.end - line.start);
            return;
        }
        // Lines of newKey, and later lines of oldKey, are dropped: with oldKey host and newKey
        // server, lines "server=a", "host=b", "host=c" leave one "server=" line where "host=b"
        // stood.
        if (!isOld || replaced) return;
        replaced = true;
        out += String(newKey) + L"=" + String(value);
        // The old line's own break ("\r\n", "\n" or none on the last line) follows the new line,
        // so line endings are kept.
        out += text.substr(line.start + line.text.size(), line.end - line.start - line.text.size());
    });
    if (!replaced) return std::nullopt;
    return out;
}

}  // namespace tarpelo
