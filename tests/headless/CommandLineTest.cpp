/*
 * Checks ParseCommandLine against tables of argument lists. Each row gives the command chosen, the
 * report and restore paths, the flag for a copy of another database, the installer's connection
 * values, or the exact error text for a refused combination. It also checks how ArgumentsForLog
 * hides the password and what UsageText names. The tables show the rules: a switch starts with /
 * or -; its name matches in any case but only in full; its value is everything after the first
 * colon; a repeated switch is refused; and /? wins over other valid switches but not over an
 * unknown one.
 */
#include "headless/CommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarpelo {
namespace {

// Gives each command a name so that a mismatch prints readable text instead of a number. "?" is
// returned only for a value outside the listed enumerators.
const char* Name(TCommand c) {
    switch (c) {
        case TCommand::Window: return "Window";
        case TCommand::RunSql: return "RunSql";
        case TCommand::UpdateProgram: return "UpdateProgram";
        case TCommand::Help: return "Help";
        case TCommand::Restore: return "Restore";
        case TCommand::Status: return "Status";
        case TCommand::Configure: return "Configure";
        case TCommand::Invalid: return "Invalid";
    }
    return "?";
}

TEST(CommandLine, Switches) {
    // Holds the arguments to parse, then the expected command, report path and error text; an
    // empty error means none.
    struct Row { std::vector<String> args; TCommand command; const wchar_t* report; const wchar_t* error; };
    // A bare word, an empty argument or a lone "/" is an unexpected argument, while "/executa" and
    // "/executar:x" are unknown switches. /relatorio needs a run, update or status command, and
    // /outrobanco needs /restaurar.
    const Row rows[] = {
        {{}, TCommand::Window, L"", L""},
        {{L"/executar"}, TCommand::RunSql, L"", L""},
        {{L"-EXECUTAR"}, TCommand::RunSql, L"", L""},
        {{L"/Executar", L"/relatorio:C:\\Relatórios\\Loja 1.json"}, TCommand::RunSql, L"C:\\Relatórios\\Loja 1.json", L""},
        {{L"-RELATORIO:r.json", L"-executar"}, TCommand::RunSql, L"r.json", L""},
        {{L"/relatorio:C:x.json", L"/executar"}, TCommand::RunSql, L"C:x.json", L""},
        {{L"/atualizar"}, TCommand::UpdateProgram, L"", L""},
        {{L"-AtUaLiZaR"}, TCommand::UpdateProgram, L"", L""},
        {{L"/?"}, TCommand::Help, L"", L""},
        {{L"-?"}, TCommand::Help, L"", L""},
        {{L"/executar", L"/?"}, TCommand::Help, L"", L""},
        {{L"/executa"}, TCommand::Invalid, L"", L"Opção desconhecida: \"/executa\"."},
        {{L"/executar:x"}, TCommand::Invalid, L"", L"Opção desconhecida: \"/executar:x\"."},
        {{L"executar"}, TCommand::Invalid, L"", L"Argumento inesperado: \"executar\"."},
        {{L""}, TCommand::Invalid, L"", L"Argumento inesperado: \"\"."},
        {{L"/"}, TCommand::Invalid, L"", L"Argumento inesperado: \"/\"."},
        {{L"/executar", L"/executar"}, TCommand::Invalid, L"", L"Opção repetida: \"/executar\"."},
        {{L"/executar", L"/atualizar"}, TCommand::Invalid, L"", L"Use /executar ou /atualizar, não os dois."},
        {{L"/relatorio:r.json"}, TCommand::Invalid, L"", L"/relatorio só vale com /executar, /atualizar ou /situacao."},
        {{L"/atualizar", L"/relatorio:r.json"}, TCommand::UpdateProgram, L"r.json", L""},
        {{L"/Situacao"}, TCommand::Status, L"", L""},
        {{L"-SITUACAO", L"/relatorio:s.json"}, TCommand::Status, L"s.json", L""},
        {{L"/situacao:x"}, TCommand::Invalid, L"", L"Opção desconhecida: \"/situacao:x\"."},
        {{L"/situacao", L"/executar"}, TCommand::Invalid, L"", L"/situacao não vale com /executar, /atualizar nem /restaurar."},
        {{L"/restaurar:a", L"/situacao"}, TCommand::Invalid, L"", L"/situacao não vale com /executar, /atualizar nem /restaurar."},
        {{L"/executar", L"/relatorio:"}, TCommand::Invalid, L"", L"Informe o arquivo do relatório: /relatorio:<arquivo>."},
        {{L"/executar", L"/relatorio"}, TCommand::Invalid, L"", L"Informe o arquivo do relatório: /relatorio:<arquivo>."},
        {{L"/executar", L"/relatorio:a", L"/relatorio:b"}, TCommand::Invalid, L"", L"Opção repetida: \"/relatorio:b\"."},
        {{L"/?", L"/ajuda"}, TCommand::Invalid, L"", L"Opção desconhecida: \"/ajuda\"."},
        {{L"/restaurar:x.dump"}, TCommand::Restore, L"", L""},
        {{L"/restaurar:"}, TCommand::Invalid, L"", L"Informe o arquivo da cópia: /restaurar:<arquivo>."},
        {{L"-restaurar"}, TCommand::Invalid, L"", L"Informe o arquivo da cópia: /restaurar:<arquivo>."},
        {{L"/restaurar:a", L"/executar"}, TCommand::Invalid, L"", L"/restaurar não vale com /executar nem com /atualizar."},
        {{L"/atualizar", L"/restaurar:a"}, TCommand::Invalid, L"", L"/restaurar não vale com /executar nem com /atualizar."},
        {{L"/restaurar:a", L"/relatorio:r.json"}, TCommand::Invalid, L"", L"/relatorio só vale com /executar, /atualizar ou /situacao."},
        {{L"/restaurar:a", L"/restaurar:b"}, TCommand::Invalid, L"", L"Opção repetida: \"/restaurar:b\"."},
        {{L"/restaurar:a", L"/OutroBanco"}, TCommand::Restore, L"", L""},
        {{L"/outrobanco"}, TCommand::Invalid, L"", L"/outrobanco só vale com /restaurar."},
        {{L"/executar", L"/outrobanco"}, TCommand::Invalid, L"", L"/outrobanco só vale com /restaurar."},
        {{L"/restaurar:a", L"/outrobanco:sim"}, TCommand::Invalid, L"", L"Opção desconhecida: \"/outrobanco:sim\"."},
        {{L"/restaurar:a", L"/outrobanco", L"-OUTROBANCO"}, TCommand::Invalid, L"", L"Opção repetida: \"-OUTROBANCO\"."},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TCommandLine line = ParseCommandLine(rows[i].args);
        // Compared as names, so a failure shows both commands by name.
        EXPECT_STREQ(Name(line.Command), Name(rows[i].command)) << "row " << i;
        // The paths and the flag are checked only for accepted lines; what an Invalid result holds
        // in them is left open.
        if (line.Command != TCommand::Invalid) {
            EXPECT_EQ(line.ReportPath, rows[i].report) << "row " << i;
            // A copy of another database only when the switch is given.
            const bool other = std::find(rows[i].args.begin(), rows[i].args.end(), L"/OutroBanco") != rows[i].args.end();
            EXPECT_EQ(line.OtherDatabase, other) << "row " << i;
        }
        // Checked for every row, so an accepted line must carry an empty error. Both sides go
        // through UTF-8 so that a mismatch prints the accented text.
        EXPECT_EQ(Utf16ToUtf8(line.Error), Utf16ToUtf8(rows[i].error)) << "row " << i;
    }
}

TEST(CommandLine, ConfigureTakesTheInstallersValues) {
    // The port's switch in capitals still matches, and the password holds a colon, a space and
    // quotes.
    const TCommandLine all = ParseCommandLine({L"/configurar", L"/servidor:192.168.0.7", L"/PORTA:5433", L"/banco:loja",
                                               L"/usuario:caixa", L"/senha:a:b \"c\"", L"/sslmode:require"});
    ASSERT_EQ(all.Command, TCommand::Configure) << Utf16ToUtf8(all.Error);
    EXPECT_EQ(all.Initial.Server, L"192.168.0.7");
    EXPECT_EQ(all.Initial.Port, L"5433");
    EXPECT_EQ(all.Initial.Database, L"loja");
    EXPECT_EQ(all.Initial.User, L"caixa");
    EXPECT_EQ(all.Initial.Password, L"a:b \"c\"");  // only the first colon ends the switch's name
    EXPECT_EQ(all.Initial.SslMode, L"require");
    // An installer leaves a property empty when it was not given.
    const TCommandLine bare = ParseCommandLine({L"/configurar", L"/servidor:", L"/senha:"});
    EXPECT_EQ(bare.Command, TCommand::Configure);
    EXPECT_EQ(bare.Initial.Server, L"");

    struct Row { std::vector<String> args; const wchar_t* error; };
    // A repeated connection switch is named without quotes, unlike the repeat message for other
    // switches. A value holding a line break is refused.
    const Row rows[] = {
        {{L"/senha:x"}, L"/servidor, /porta, /banco, /usuario, /senha e /sslmode só valem com /configurar."},
        {{L"/configurar", L"/executar"}, L"/configurar vale sozinho, com os valores da conexão."},
        {{L"/configurar", L"/senha:a", L"/senha:b"}, L"Opção repetida: /senha."},
        {{L"/configurar", L"/senha:a\r\nServer=x"}, L"O valor de /senha não pode ter quebras de linha."},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TCommandLine line = ParseCommandLine(rows[i].args);
        // Every row here must be refused, whatever else is on the line.
        EXPECT_EQ(line.Command, TCommand::Invalid) << "row " << i;
        EXPECT_EQ(Utf16ToUtf8(line.Error), Utf16ToUtf8(rows[i].error)) << "row " << i;
    }
    // Only the password's value is masked, whatever the case of its switch; the other arguments
    // keep their order and spelling.
    EXPECT_EQ(ArgumentsForLog({L"/configurar", L"/Senha:segredo", L"/executar"}), L"/configurar /Senha:*** /executar");
}

TEST(CommandLine, RestoreTakesTheCopyAsWritten) {
    struct Row { String arg; const wchar_t* path; };
    // The drive letter's colon, accents and spaces stay in the path, and the switch matches with
    // either prefix and in any case.
    const Row rows[] = {
        {L"/restaurar:Update\\Backup\\loja-20261214-073105.dump", L"Update\\Backup\\loja-20261214-073105.dump"},
        {L"-RESTAURAR:C:\\Cópias da loja\\a.dump", L"C:\\Cópias da loja\\a.dump"},
        {L"/Restaurar:D:x.dump", L"D:x.dump"},  // only the first colon ends the switch's name
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Each row is a single argument, and RestorePath must equal it exactly as written.
        const TCommandLine line = ParseCommandLine({rows[i].arg});
        EXPECT_EQ(line.Command, TCommand::Restore) << "row " << i;
        EXPECT_EQ(line.RestorePath, rows[i].path) << "row " << i;
    }
}

TEST(CommandLine, UsageNamesEverySwitchAndTheExitCodes) {
    const String usage = UsageText();
    // Each exit code must appear followed by a space, not merely as a digit somewhere in the text.
    for (const wchar_t* word : {L"/executar", L"/relatorio:<arquivo>", L"/restaurar:<arquivo>", L"/outrobanco", L"/atualizar", L"/situacao", L"/?",
                                L"0 ", L"1 ", L"2 ", L"3 "})
        EXPECT_NE(usage.find(word), String::npos) << Utf16ToUtf8(word);
}

}  // namespace
}  // namespace tarpelo
