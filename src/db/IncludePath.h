// psql's "\i", "\include", "\ir" and "\include_relative" lines: the file they name, as a path
// inside the folder the run's scripts were unpacked into. Both read the name against the
// including file's own folder (psql reads "\i" against its working folder; here the scripts
// are unpacked together, so the including file's folder stands for it). A name that leaves
// the folder (an absolute path, a drive, ".." past its top) is refused: a script from an
// archive reads no other file of the machine. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tarpelo::db {

enum class TIncludeProblem {
    None,
    NoName,        // the command names no file
    FromCommand,   // `...`: the name would come from a program psql runs
    OutsideFolder, // absolute, with a drive or stream ":", or ".." past the folder's top
    BadName,       // a part Windows would read as another name (trailing "." or " ", "...")
};

struct TIncludeTarget {
    TIncludeProblem Problem = TIncludeProblem::None;
    std::string Written;   // the name as written, its quotes taken off
    std::string Relative;  // with Problem None: from the folder's top, parts joined by "\", no "." or ".."
};

bool IsIncludeCommand(std::string_view name);

// commandText: the line from its backslash on. includingFolder: the including file's folder
// from the top of the scripts' folder ("" for the top itself, else "sub\dir").
TIncludeTarget ResolveInclude(std::string_view commandText, std::string_view includingFolder);

}  // namespace tarpelo::db
