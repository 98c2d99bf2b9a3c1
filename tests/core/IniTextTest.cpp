/*
 * Checks IniValue and IniWithKeyReplaced against INI text held in memory. Section and key names
 * match with any case and with blanks around them ignored. Only the first section of a name and
 * the first key of a name count, and matched quotes around a value are dropped. The replacement
 * rewrites one key inside one section, returns nullopt when there is nothing to replace, and keeps
 * every other line and line break as it was.
 */
#include "core/IniText.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tarpelo;

namespace {

// Sample with CRLF breaks, a comment, padded section and key names, quoted values, a line without
// "=", a repeated key, a repeated section and an unclosed section header on the last line, which
// has no break.
const wchar_t kFile[] =
    L"; Tarpelo\r\n"
    L"[Atualizacao]\r\n"
    L"Password=not this one\r\n"
    L"\r\n"
    L"  [ conexao ]  \r\n"
    L"Server = 10.0.0.5 \r\n"
    L"Database=\"loja central\"\r\n"
    L"User_Name='caixa'\r\n"
    L"Password=Sen\u00e7a \"x\"\r\n"
    L";Port=1\r\n"
    L"Port\r\n"
    L"SSLMode=\"require\r\n"
    L"server=second\r\n"
    L"Empty=\r\n"
    L"[Conexao]\r\n"
    L"Port=5433\r\n"
    L"[Other";

}  // namespace

// Each row gives the value that should be found, or nullopt when the key should not be found.
TEST(IniText, ValuesAsTheProfileFunctionsReadThem) {
    struct Row {
        const wchar_t* section;
        const wchar_t* key;
        std::optional<String> value;
    };
    const Row rows[] = {
        {L"Conexao", L"Server", L"10.0.0.5"},
        {L"CONEXAO", L"server", L"10.0.0.5"},  // the first of two keys of one name
        {L"Conexao", L"Database", L"loja central"},
        {L"Conexao", L"User_Name", L"caixa"},
        {L"Conexao", L"Password", L"Sen\u00e7a \"x\""},
        {L"Conexao", L"SSLMode", L"\"require"},  // an unmatched quote stays
        {L"Conexao", L"Empty", L""},
        {L"Conexao", L"Port", std::nullopt},  // a comment, a line without "=", a later section
        {L"Atualizacao", L"Password", L"not this one"},
        {L"Atualizacao", L"Server", std::nullopt},
        {L"Other", L"x", std::nullopt},
        {L"Missing", L"Server", std::nullopt},
    };
    // The section and key names in each row are passed exactly as the row spells them, so the
    // CONEXAO and server row checks case folding on both names.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(IniValue(kFile, rows[i].section, rows[i].key), rows[i].value) << "row " << i;
    // A lone LF counts as a line end, and the last line counts even with no break after it.
    EXPECT_EQ(IniValue(L"[a]\nk=v", L"a", L"k"), String(L"v")) << "Unix line breaks, no break at the end";
    EXPECT_EQ(IniValue(L"", L"a", L"k"), std::nullopt);
}

// Each row gives the text that should result, or nullopt when the section has no clear Password
// key to replace.
TEST(IniText, KeyReplacedKeepsEveryOtherLineAsItWas) {
    struct Row {
        const wchar_t* text;
        std::optional<String> expected;
    };
    const Row rows[] = {
        {L"[Conexao]\r\nServer=x\r\nPassword=segr\u00eado\r\nPort=1\r\n",
         L"[Conexao]\r\nServer=x\r\nPasswordProtected=AQID\r\nPort=1\r\n"},
        // An older protected value goes; so does a second clear line.
        {L"[conexao]\nPasswordProtected=old\nPassword = a\nPASSWORD=b\n[Atualizacao]\nPassword=keep\n",
         L"[conexao]\nPasswordProtected=AQID\n[Atualizacao]\nPassword=keep\n"},
        {L"[Conexao]\nPassword=last", L"[Conexao]\nPasswordProtected=AQID"},
        {L"[Atualizacao]\nPassword=x\n", std::nullopt},
        {L"[Conexao]\nPasswordProtected=old\n", std::nullopt},
    };
    // A row with only PasswordProtected in the section gives nullopt, so an already protected file
    // is left alone.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(IniWithKeyReplaced(rows[i].text, L"Conexao", L"Password", L"PasswordProtected", L"AQID"),
                  rows[i].expected)
            << "row " << i;
}
