// The texts that end a run: the cancel box counts the whole run and agrees in number, and a
// run with failures says what to do next.
#include <gtest/gtest.h>

#include <string>

#include "sqlrun/SqlRunTexts.h"

namespace tarpelo {
namespace {

// Each row feeds MensagemCancelada the script's name, its statements, those that ended after the
// cancel, and the run's total. An empty name gives the text with no script. A count of 1 is
// singular and 0 is plural. A run total above the script's count leads, with the script's own
// count in parentheses. 1234 is written with a dot, as 1.234. A nonzero after-cancel count adds a
// sentence that agrees with it. When both counts are equal (40 and 40), the parentheses are left
// out.
TEST(SqlRunTexts, CancelCountsTheWholeRunInOneNumber) {
    struct Row {
        const wchar_t* script;
        long long ofScript, afterCancel, ofRun;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {L"", 0, 0, 0, L"A execução foi cancelada antes de qualquer script."},
        {L"001.sql", 1, 0, 1, L"A execução foi cancelada em 001.sql, após 1 comando."},
        {L"001.sql", 0, 0, 0, L"A execução foi cancelada em 001.sql, após 0 comandos."},
        // The script's count alone would hide the 33 statements of the scripts before it.
        {L"002.sql", 9, 0, 42, L"A execução foi cancelada em 002.sql, após 42 comandos (9 deste script)."},
        {L"002.sql", 1, 1, 1234,
         L"A execução foi cancelada em 002.sql, após 1.234 comandos (1 deste script). Destes, 1 terminou depois do "
         L"Cancelar: já estava a caminho do servidor."},
        {L"001.sql", 40, 3, 40,
         L"A execução foi cancelada em 001.sql, após 40 comandos. Destes, 3 terminaram depois do Cancelar: já "
         L"estavam a caminho do servidor."},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // The failure message repeats the call and converts its result to UTF-8, so a mismatch
        // prints readable text along with the row index.
        EXPECT_EQ(MensagemCancelada(r.script, r.ofScript, r.afterCancel, r.ofRun), r.expected)
            << "row " << i << ": " << Utf16ToUtf8(MensagemCancelada(r.script, r.ofScript, r.afterCancel, r.ofRun));
    }
}

TScriptRun Script(const wchar_t* name, long long statements, int failures) {
    TScriptRun s;
    s.Name = name;
    s.Statements = statements;
    s.Failures = failures;
    for (int i = 0; i < failures; ++i) {
        db::TFDScriptError e;
        e.Line = i + 1;
        e.Diagnostic.SqlState = L"42P01";
        e.Diagnostic.Message = L"relation \"x\" does not exist";
        e.Diagnostic.Message += L"\nLINE 1: ...";
        s.Errors.push_back(e);
    }
    return s;
}

// A run whose archive was unpacked, holding the given scripts; every other field keeps its
// default.
TRunRecord Unpacked(std::vector<TScriptRun> scripts) {
    TRunRecord run;
    run.Archive.Outcome = TArchiveOutcome::Unpacked;
    run.Scripts = std::move(scripts);
    return run;
}

// nextOne and nextMany differ only in script versus scripts, chosen by how many scripts failed. A
// script with no failures is never listed.
TEST(SqlRunTexts, EndOfRunSaysWhatHappenedThenWhatToDo) {
    const String nextOne = L"Os demais comandos foram gravados. Corrija o script e execute de novo; detalhes em Tarpelo.log.";
    const String nextMany = L"Os demais comandos foram gravados. Corrija os scripts e execute de novo; detalhes em Tarpelo.log.";
    TRunRecord missing;
    missing.Archive.Outcome = TArchiveOutcome::Missing;
    missing.Archive.Path = L"C:\\loja\\Update\\SQL.zip";
    missing.Archive.Reason = L"o arquivo não foi encontrado";
    // The expected "7 comandos" matches the two scripts' statements summed, 5 + 2. The "2 deste
    // script" matches CancelledAfter.
    TRunRecord cancelledWithFailure = Unpacked({Script(L"001.sql", 5, 0), Script(L"002.sql", 2, 1)});
    cancelledWithFailure.Cancelled = true;
    cancelledWithFailure.CancelledScript = L"002.sql";
    cancelledWithFailure.CancelledAfter = 2;
    struct Row {
        const char* name;
        TRunRecord run;
        String expected;
    };
    // "two scripts failed" gives 002.sql four errors. Only three are listed, then "... e mais 1
    // falha" covers the fourth. The clean run expects an empty text.
    const Row rows[] = {
        {"clean", Unpacked({Script(L"001.sql", 3, 0)}), L""},
        {"one script failed", Unpacked({Script(L"001.sql", 3, 1), Script(L"002.sql", 3, 0)}),
         L"A execução terminou com falhas em 1 script:\r\n\r\n001.sql: 1 comando falhou\r\n    linha 1 [42P01]: "
         L"relation \"x\" does not exist\r\n\r\n" + nextOne},
        {"two scripts failed", Unpacked({Script(L"001.sql", 3, 1), Script(L"002.sql", 3, 4)}),
         L"A execução terminou com falhas em 2 scripts:\r\n\r\n001.sql: 1 comando falhou\r\n    linha 1 [42P01]: "
         L"relation \"x\" does not exist\r\n\r\n002.sql: 4 comandos falharam\r\n    linha 1 [42P01]: relation \"x\" "
         L"does not exist\r\n    linha 2 [42P01]: relation \"x\" does not exist\r\n    linha 3 [42P01]: relation \"x\" "
         L"does not exist\r\n    ... e mais 1 falha\r\n\r\n" + nextMany},
        {"missing archive", missing,
         L"Não foi possível descompactar o arquivo C:\\loja\\Update\\SQL.zip: o arquivo não foi encontrado.\r\n\r\n"
         L"Nenhum script foi executado. Coloque um SQL.zip completo na pasta Update e execute de novo."},
        // Cut short: the failures are listed, but nothing says the rest was saved.
        {"cancelled with a failure", cancelledWithFailure,
         L"A execução foi cancelada em 002.sql, após 7 comandos (2 deste script).\r\n\r\nA execução terminou com "
         L"falhas em 1 script:\r\n\r\n002.sql: 1 comando falhou\r\n    linha 1 [42P01]: relation \"x\" does not exist"},
    };
    // Both sides are compared as UTF-8 so that a mismatch prints the two texts readably.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(Utf16ToUtf8(MensagemFimDaExecucao(rows[i].run)), Utf16ToUtf8(rows[i].expected))
            << "row " << i << " (" << rows[i].name << ")";
}

}  // namespace
}  // namespace tarpelo
