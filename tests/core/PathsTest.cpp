/*
 * Table tests for the path helpers: splitting a path at its last backslash or drive colon into
 * folder, name and extension, swapping or appending an extension, and joining a folder and a name
 * with one backslash.
 */
#include "core/Paths.h"

#include <gtest/gtest.h>

using namespace tarpelo;

TEST(Paths, SplitsOnTheLastSeparatorOrColon) {
    struct Row { const wchar_t* path; const wchar_t* folder; const wchar_t* name; const wchar_t* ext; };
    // The folder keeps its separator or colon, and only a dot in the name counts: "a.b\\c" has no
    // extension, ".profile" is all extension, and "x.tar.gz" gives ".gz".
    const Row rows[] = {
        {L"C:\\app\\Tarpelo.exe", L"C:\\app\\", L"Tarpelo.exe", L".exe"},
        {L"C:Tarpelo.exe", L"C:", L"Tarpelo.exe", L".exe"},
        {L"a.b\\c", L"a.b\\", L"c", L""},
        {L"C:\\data\\.profile", L"C:\\data\\", L".profile", L".profile"},
        {L"archive", L"", L"archive", L""},
        {L"", L"", L"", L""},
        {L"\\\\srv\\share\\x.tar.gz", L"\\\\srv\\share\\", L"x.tar.gz", L".gz"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(ExtractFilePath(rows[i].path), rows[i].folder) << "row " << i;
        EXPECT_EQ(ExtractFileName(rows[i].path), rows[i].name) << "row " << i;
        EXPECT_EQ(ExtractFileExt(rows[i].path), rows[i].ext) << "row " << i;
    }
}

TEST(Paths, ChangeFileExtReplacesOrAppends) {
    struct Row { const wchar_t* path; const wchar_t* expected; };
    const Row rows[] = {
        {L"C:\\Bravelo\\Bravelo.exe", L"C:\\Bravelo\\Bravelo.tmp"},
        {L"C:\\Bravelo\\Bravelo", L"C:\\Bravelo\\Bravelo.tmp"},
        {L"C:\\v1.2\\Bravelo", L"C:\\v1.2\\Bravelo.tmp"},
        {L"", L".tmp"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(ChangeFileExt(rows[i].path, L".tmp"), rows[i].expected) << "row " << i;
}

TEST(Paths, JoinPathPutsExactlyOneSeparator) {
    EXPECT_EQ(JoinPath(L"C:\\a\\", L"b.zip"), L"C:\\a\\b.zip");
    EXPECT_EQ(JoinPath(L"C:\\a", L"b.zip"), L"C:\\a\\b.zip");
    // A leading backslash on the name is dropped, not doubled, and an empty folder adds no
    // separator.
    EXPECT_EQ(JoinPath(L"C:\\a\\", L"\\b.zip"), L"C:\\a\\b.zip");
    EXPECT_EQ(JoinPath(L"", L"b.zip"), L"b.zip");
}
