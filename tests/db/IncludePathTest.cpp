// The file an include line names, inside the scripts' folder, or why it is refused.
#include <gtest/gtest.h>

#include "db/IncludePath.h"

using namespace tarpelo::db;

TEST(IncludePath, NamesReadAgainstTheIncludingFolder) {
    struct Row {
        const char* command;
        const char* includingFolder;
        TIncludeProblem problem;
        const char* relative;
    };
    const Row rows[] = {
        {"\\i parte.sql", "", TIncludeProblem::None, "parte.sql"},
        {"\\ir parte.sql", "sub", TIncludeProblem::None, "sub\\parte.sql"},
        // 2: "/" or "\" between parts, "." and ".." that stay inside, blanks around
        {"\\include  ./a/../b//c.sql  ", "x\\y", TIncludeProblem::None, "x\\y\\b\\c.sql"},
        {"\\include_relative ../irmão.sql", "sub", TIncludeProblem::None, "irmão.sql"},
        // 4: a quoted name, with a blank and a doubled quote; the next command after a blank or "\"
        {"\\i 'nome com espaço d''água.sql' \\echo x", "", TIncludeProblem::None, "nome com espaço d'água.sql"},
        {"\\i a.sql\\echo x", "", TIncludeProblem::None, "a.sql"},
        // 6: nothing named
        {"\\i", "", TIncludeProblem::NoName, ""},
        {"\\i   ", "", TIncludeProblem::NoName, ""},
        {"\\i \\echo x", "", TIncludeProblem::NoName, ""},
        {"\\i ''", "", TIncludeProblem::NoName, ""},
        // 10: a name made by a program
        {"\\i `ls`", "", TIncludeProblem::FromCommand, ""},
        // 11: out of the folder
        {"\\i ../fora.sql", "", TIncludeProblem::OutsideFolder, ""},
        {"\\ir ../../fora.sql", "sub", TIncludeProblem::OutsideFolder, ""},
        {"\\i sub/../../fora.sql", "", TIncludeProblem::OutsideFolder, ""},
        {"\\i /etc/passwd", "", TIncludeProblem::OutsideFolder, ""},
        {"\\i \\\\server\\share\\x.sql", "", TIncludeProblem::NoName, ""},  // "\\" starts another command
        {"\\i 'C:\\Windows\\x.sql'", "", TIncludeProblem::OutsideFolder, ""},
        {"\\i c:x.sql", "", TIncludeProblem::OutsideFolder, ""},
        {"\\i a.sql:stream", "", TIncludeProblem::OutsideFolder, ""},
        {"\\i '\\\\server\\share\\x.sql'", "", TIncludeProblem::OutsideFolder, ""},
        // 20: parts Windows would read as other names
        {"\\i a.sql.", "", TIncludeProblem::BadName, ""},
        {"\\i '.../a.sql'", "", TIncludeProblem::BadName, ""},
        {"\\i 'sub /a.sql'", "", TIncludeProblem::BadName, ""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TIncludeTarget target = ResolveInclude(rows[i].command, rows[i].includingFolder);
        EXPECT_EQ(target.Problem, rows[i].problem) << "row " << i << ": " << rows[i].command;
        EXPECT_EQ(target.Relative, rows[i].relative) << "row " << i;
    }
}

TEST(IncludePath, TheFourNamesOfTheCommand) {
    for (const char* name : {"i", "include", "ir", "include_relative"}) EXPECT_TRUE(IsIncludeCommand(name)) << name;
    for (const char* name : {"", "I", "in", "include_rel", "copy", "ii"}) EXPECT_FALSE(IsIncludeCommand(name)) << name;
}
