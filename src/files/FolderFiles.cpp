/*
 * Unpacks a zip archive into a folder and lists the names that match a wildcard search.
 * AppendScriptNames builds on AppendMatchingNames: it collects the sorted "*.sql" matches, then
 * keeps only the names whose extension is ".sql" in any ASCII case.
 */
#include "files/FolderFiles.h"

#include <windows.h>

#include <new>

#include "core/Ascii.h"
#include "core/Paths.h"
#include "win/Handles.h"
#include "zip/ZipFile.h"

namespace tarpelo {

bool UnpackArchive(const String& archive, const String& folder, String& reason, const std::atomic<bool>* cancel) {
    try {
        zip::TZipFile descompactador;
        descompactador.CancelFlag = cancel;
        descompactador.Open(archive, zip::TZipMode::zmRead);
        descompactador.ExtractAll(folder);
        descompactador.Close();
        return true;
    } catch (...) {
        // An exception of any type ends here: its message becomes the reason, and the result is
        // false.
        reason = MessageOf(std::current_exception());
    }
    return false;
}

void AppendMatchingNames(TStringList& names, const String& pattern, bool upper) {
    WIN32_FIND_DATAW found;
    win::unique_hfind search(::FindFirstFileW(pattern.c_str(), &found));
    // An invalid handle means no match or no folder, and names is left as it was.
    if (!search) return;
    // Sorted here rather than trusting the search's order, which only NTFS keeps by name.
    TStringList matches;
    do {
        const String name = found.cFileName;
        matches.Add(upper ? UpperAscii(name) : name);
    } while (::FindNextFileW(search.get(), &found));
    matches.Sort();
    // The sorted matches go after whatever names already held; earlier entries are not sorted
    // again.
    for (const String& name : matches.Items()) names.Add(name);
}

void AppendScriptNames(TStringList& names, const String& folder) {
    TStringList found;
    AppendMatchingNames(found, IncludeTrailingPathDelimiter(folder) + L"*.sql", false);
    // Names come from AppendMatchingNames with upper false, so kept names keep their on-disk
    // spelling.
    for (const String& name : found.Items())
        if (EqualsIgnoreCaseAscii(std::wstring_view(ExtractFileExt(name)), std::wstring_view(L".sql"))) names.Add(name);
}

}  // namespace tarpelo
