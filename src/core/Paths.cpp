/*
 * Splits and joins paths by searching the text for the last "\" or ":" and for the last "." after
 * it.
 */
#include "core/Paths.h"

namespace tarpelo {

namespace {
// Index just past the last "\" or ":", or 0.
size_t NameStart(const String& path) {
    const size_t pos = path.find_last_of(L"\\:");
    return pos == String::npos ? 0 : pos + 1;
}

size_t ExtStart(const String& path) {
    const size_t dot = path.rfind(L'.');
    // A dot in a folder name is no extension: "C:\dir.x\file" has none, while "a\.cfg" has ".cfg".
    if (dot == String::npos || dot < NameStart(path)) return String::npos;
    return dot;
}
}  // namespace

String ExtractFilePath(const String& path) { return path.substr(0, NameStart(path)); }

String ExtractFileName(const String& path) { return path.substr(NameStart(path)); }

String ExtractFileExt(const String& path) {
    const size_t dot = ExtStart(path);
    return dot == String::npos ? String() : path.substr(dot);
}

String ChangeFileExt(const String& path, const String& ext) {
    const size_t dot = ExtStart(path);
    return (dot == String::npos ? path : path.substr(0, dot)) + ext;
}

String IncludeTrailingPathDelimiter(const String& path) {
    if (!path.empty() && path.back() == L'\\') return path;
    return path + L"\\";
}

String JoinPath(const String& folder, const String& name) {
    if (folder.empty()) return name;
    size_t skip = 0;
    while (skip < name.size() && name[skip] == L'\\') ++skip;
    return IncludeTrailingPathDelimiter(folder) + name.substr(skip);
}

}  // namespace tarpelo
