/*
 * Turns the argument of a psql include command (\i, \include, \ir, \include_relative) into a path
 * inside the folder tree that includes start from. ReadArgument reads the name as psql does, then
 * ResolveInclude refuses absolute, drive and command-output names and folds "." and ".." onto the
 * including folder's parts. The result is either a problem or a relative path joined with
 * backslashes.
 */
#include "db/IncludePath.h"

#include <vector>

namespace tarpelo::db {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n'; }

// The command's first argument as psql reads it: up to a blank or a backslash, or a '...'
// text with '' for a quote.
TIncludeProblem ReadArgument(std::string_view text, std::string& name) {
    // Starts past the command's first character, skips the rest of the command name and the blanks
    // after it; "\i  a.sql" gives "a.sql".
    size_t i = 1;
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '\\') ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    // No argument, or a next backslash command straight away, means no name.
    if (i == text.size() || text[i] == '\\') return TIncludeProblem::NoName;
    if (text[i] == '`') return TIncludeProblem::FromCommand;
    if (text[i] != '\'') {
        while (i < text.size() && !IsBlank(text[i]) && text[i] != '\\') name.push_back(text[i++]);
        return TIncludeProblem::None;
    }
    // A quoted name runs to the closing quote, with a doubled quote kept as one: "\i 'it''s.sql'"
    // gives "it's.sql"; without a closing quote it takes the rest of the text.
    for (++i; i < text.size(); ++i) {
        if (text[i] != '\'') {
            name.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '\'') {
            name.push_back('\'');
            ++i;
        } else {
            break;
        }
    }
    return name.empty() ? TIncludeProblem::NoName : TIncludeProblem::None;
}

// Splits on both separators and drops empty parts, so "a//b\" gives "a" and "b".
std::vector<std::string> Parts(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (c != '\\' && c != '/') {
            part.push_back(c);
            continue;
        }
        if (!part.empty()) parts.push_back(part);
        part.clear();
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Windows drops a part's trailing dots and blanks, so "a.sql." and "..." name other files
// than they seem to.
bool WindowsReadsAsWritten(const std::string& part) {
    if (part == "." || part == "..") return true;
    // part is never empty here, since Parts drops empty parts; "a.sql." and "..." both fail.
    return part.back() != '.' && part.back() != ' ';
}

}  // namespace

bool IsIncludeCommand(std::string_view name) {
    return name == "i" || name == "include" || name == "ir" || name == "include_relative";
}

TIncludeTarget ResolveInclude(std::string_view commandText, std::string_view includingFolder) {
    TIncludeTarget target;
    target.Problem = ReadArgument(commandText, target.Written);
    if (target.Problem != TIncludeProblem::None) return target;
    const std::string& name = target.Written;
    // A leading separator or any colon (a drive such as "C:") makes the name absolute, which an
    // include may not use.
    if (name.front() == '\\' || name.front() == '/' || name.find(':') != std::string::npos) {
        target.Problem = TIncludeProblem::OutsideFolder;
        return target;
    }
    // ".." climbs from the including folder: from "sub", "../x.sql" gives "x.sql", while
    // "../../x.sql" is refused as outside the folder.
    std::vector<std::string> path = Parts(includingFolder);
    for (const std::string& part : Parts(name)) {
        if (!WindowsReadsAsWritten(part)) {
            target.Problem = TIncludeProblem::BadName;
            return target;
        }
        if (part == ".") continue;
        if (part != "..") {
            path.push_back(part);
            continue;
        }
        if (path.empty()) {
            target.Problem = TIncludeProblem::OutsideFolder;
            return target;
        }
        path.pop_back();
    }
    for (const std::string& part : path) target.Relative += (target.Relative.empty() ? "" : "\\") + part;
    return target;
}

}  // namespace tarpelo::db
