// The log events of runs and updates, and the status line read back from them.
#include "runlog/RunLog.h"

#include <gtest/gtest.h>

#include "runlog/LastRun.h"

namespace tarpelo {
namespace {

using log::TLogTime;

// Keeps events as lines of a log, stamped with a clock the test moves.
class MemoryLog : public log::ILogSink {
public:
    // Keeps the bare event for exact comparison, and also appends a full CRLF-ended line stamped
    // with now and process id 77, so text can be read back by FindLastRun like a log file.
    void Write(std::string_view event) noexcept override {
        events.emplace_back(event);
        text += log::FormatLogLine(now, 77, event);
    }
    // The status lines in these tests show 14/12/2026 07:31, which is this clock's time; tests
    // copy it into a record's Finished where they need it.
    TLogTime now = At(2026, 12, 14, 7, 31, -180);
    std::vector<std::string> events;
    std::string text;

    // Seconds and milliseconds are left at TLogTime's defaults. The 2.500 seconds expected in the
    // first run test shows they are zero.
    static TLogTime At(int y, int mo, int d, int h, int mi, int offset = -180) {
        TLogTime t;
        t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.OffsetMinutes = offset;
        return t;
    }
};

// Port is left unset, and the expected events then have no porta field. The blank in the Windows
// user is why usuario is quoted.
TRunStart Start() {
    TRunStart s;
    s.Version = L"1.0.0.0";
    s.Machine = L"PDV-01";
    s.WindowsUser = L"caixa 1";
    s.Server = L"127.0.0.1";
    s.Database = L"loja";
    s.DatabaseUser = L"postgres";
    s.Tls = L"TLSv1.3";
    return s;
}

// The fixed 64-character hash and 0.25 seconds appear in events as sha256=aaa… and segundos=0.250.
TScriptRun Script(const wchar_t* name, long long statements, int failures) {
    TScriptRun s;
    s.Name = name;
    s.Sha256 = std::string(64, 'a');
    s.Statements = statements;
    s.Failures = failures;
    s.Seconds = 0.25;
    return s;
}

// Drives one whole run in call order. Each of the eleven calls here writes exactly one event, in
// the same order.
TEST(RunLog, ARunWithAFailureANoticeAndACancellation) {
    MemoryLog sink;
    TRunLog log(sink);
    log.RunStarted(Start());
    TArchiveRun archive;
    archive.Path = L"C:\\Loja\\Update\\SQL.zip";
    archive.Size = 2048;
    archive.Sha256 = std::string(64, 'b');
    archive.Outcome = TArchiveOutcome::Unpacked;
    log.Archive(archive);
    // The script name comes from the first argument. Empty parts of the error details, such as
    // SQLSTATE, detail and hint, leave no field, so only gravidade and mensagem appear.
    log.Notice(L"001.sql", {L"", 3, {L"NOTICE", L"", L"table \"x\" does not exist, skipping", L"", L"", {}}, L""});
    // A refused COPY: its inline data was passed over.
    db::TFDScriptError failure{
        L"", 7, {L"ERROR", L"42P01", L"relation \"nada\" does not exist", L"linha 1\r\nlinha 2", L"Crie a tabela.", {}}, 3, L""};
    // The 3 after the error details is written as linhas_de_dados_ignoradas=3, and the CRLF in the
    // detail is escaped inside quotes. The next Failure's last argument becomes incluido, placed
    // before linha.
    log.Failure(L"001.sql", failure);
    // A line of a file the script included.
    log.Failure(L"001.sql", {L"", 2, {L"ERROR", L"42601", L"syntax error at end of input", L"", L"", {}}, 0, L"partes\\a.sql"});
    // codificacao is written only when Encoding is set, so the second script has none. The Errors
    // list adds nothing to the script event.
    TScriptRun first = Script(L"001.sql", 12, 1);
    first.Encoding = "utf-8-bom";
    first.Errors.push_back(failure);
    log.Script(first);
    log.Reconnected(L"002.sql", 9, L"terminating connection due to administrator command");
    // The last two arguments become comandos=40 and depois_do_cancelar=3.
    log.Cancelled(L"002.sql", 40, 3);
    TScriptRun second = Script(L"002.sql", 40, 0);
    log.Script(second);
    log.Message(L"A atualização terminou com falhas em 1 script:\r\n\r\n001.sql: 1 comando falhou");
    // Finished is 2.5 s after Started, giving segundos=2.500. comandos=52 is 12+40, and falhas=1
    // sums the scripts' Failures. Cancelled gives resultado=cancelada and codigo=2.
    TRunRecord run;
    run.Started = MemoryLog::At(2026, 12, 14, 7, 30);
    run.Finished = run.Started;
    run.Finished.Second = 2;
    run.Finished.Millisecond = 500;
    run.Archive = archive;
    run.Scripts = {first, second};
    run.Cancelled = true;
    run.CancelledScript = L"002.sql";
    run.CancelledAfter = 40;
    log.RunFinished(run);

    const std::string a(64, 'a'), b(64, 'b');
    const std::vector<std::string> expected = {
        "execucao.inicio versao=1.0.0.0 maquina=PDV-01 usuario=\"caixa 1\" servidor=127.0.0.1 banco=loja "
        "usuario_banco=postgres tls=TLSv1.3 modo=janela",
        "execucao.arquivo caminho=\"C:\\\\Loja\\\\Update\\\\SQL.zip\" resultado=descompactado tamanho=2048 sha256=" + b,
        "execucao.aviso script=001.sql linha=3 gravidade=NOTICE mensagem=\"table \\\"x\\\" does not exist, skipping\"",
        "execucao.falha script=001.sql linha=7 sqlstate=42P01 mensagem=\"relation \\\"nada\\\" does not exist\" "
        "detalhe=\"linha 1\\r\\nlinha 2\" dica=\"Crie a tabela.\" linhas_de_dados_ignoradas=3",
        "execucao.falha script=001.sql incluido=\"partes\\\\a.sql\" linha=2 sqlstate=42601 mensagem=\"syntax error at end of input\"",
        "execucao.script nome=001.sql sha256=" + a + " codificacao=utf-8-bom comandos=12 falhas=1 segundos=0.250",
        "execucao.reconexao script=002.sql linha=9 motivo=\"terminating connection due to administrator command\"",
        "execucao.cancelada script=002.sql comandos=40 depois_do_cancelar=3",
        "execucao.script nome=002.sql sha256=" + a + " comandos=40 falhas=0 segundos=0.250",
        "execucao.mensagem texto=\"A atualização terminou com falhas em 1 script:\\r\\n\\r\\n001.sql: 1 comando falhou\"",
        "execucao.fim resultado=cancelada scripts=2 comandos=52 falhas=1 codigo=2 segundos=2.500",
    };
    // Asserting the count first keeps the index loop from reading past the recorded events.
    ASSERT_EQ(sink.events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sink.events[i], expected[i]) << "event " << i;
    // The status shows 07:31, the clock stamped on the log lines, not the record's Started time of
    // 07:30.
    EXPECT_EQ(StatusLine(FindLastRun(sink.text)), L"Última execução: 14/12/2026 07:31 — 2 scripts, 52 comandos, cancelada");
}

// A script that ran here before, one left by an earlier archive, the two kinds of skipped
// ones, an archive in use, and a history that cannot be kept.
TEST(RunLog, ReRunsStraysSkipsAndTheHistory) {
    MemoryLog sink;
    TRunLog log(sink);
    TRunStart start = Start();
    start.Port = 5433;
    // A set Port adds porta=5433 between servidor and banco.
    log.RunStarted(start);
    TArchiveRun inUse;
    inUse.Path = L"C:\\Loja\\Update\\SQL.zip";
    inUse.Outcome = TArchiveOutcome::InUse;
    // An archive in use writes only its path and resultado=em-uso, with no size or hash.
    log.Archive(inUse);
    log.HistoryUnavailable(L"permission denied for database loja");
    // PreviouslyApplied adds ja_aplicado after segundos, InArchive=false adds no_arquivo=nao, and
    // Skipped adds pulado as the last field. Skipped scripts still write a full script event with
    // zero counts.
    TScriptRun again = Script(L"001.sql", 2, 0);
    again.PreviouslyApplied = L"2026-12-13T10:00:00.000Z";
    TScriptRun stray = Script(L"002.sql", 1, 0);
    stray.InArchive = false;
    TScriptRun skipped = Script(L"003.sql", 0, 0);
    skipped.PreviouslyApplied = L"2026-12-13T10:00:00.000Z";
    skipped.Skipped = TScriptSkip::AlreadyApplied;
    TScriptRun left = Script(L"004.sql", 0, 0);
    left.InArchive = false;
    left.Skipped = TScriptSkip::NotInArchive;
    for (const TScriptRun* s : {&again, &stray, &skipped, &left}) log.Script(*s);
    const std::string a(64, 'a');
    const std::vector<std::string> expected = {
        "execucao.inicio versao=1.0.0.0 maquina=PDV-01 usuario=\"caixa 1\" servidor=127.0.0.1 porta=5433 banco=loja "
        "usuario_banco=postgres tls=TLSv1.3 modo=janela",
        "execucao.arquivo caminho=\"C:\\\\Loja\\\\Update\\\\SQL.zip\" resultado=em-uso",
        "execucao.historico resultado=indisponivel motivo=\"permission denied for database loja\"",
        "execucao.script nome=001.sql sha256=" + a + " comandos=2 falhas=0 segundos=0.250 ja_aplicado=2026-12-13T10:00:00.000Z",
        "execucao.script nome=002.sql sha256=" + a + " comandos=1 falhas=0 segundos=0.250 no_arquivo=nao",
        "execucao.script nome=003.sql sha256=" + a +
            " comandos=0 falhas=0 segundos=0.250 ja_aplicado=2026-12-13T10:00:00.000Z pulado=ja-aplicado",
        "execucao.script nome=004.sql sha256=" + a + " comandos=0 falhas=0 segundos=0.250 no_arquivo=nao pulado=fora-do-arquivo",
    };
    EXPECT_EQ(sink.events, expected);
}

// No RunStarted comes first, and each event stands on its own. A record with only StartFailure
// produces two events: nao-iniciada with the reason, then fim with zero counts, codigo=2 and
// segundos=0.000.
TEST(RunLog, ArchiveThatCouldNotBeUnpackedAndARunThatCouldNotStart) {
    MemoryLog sink;
    TRunLog log(sink);
    TArchiveRun missing;
    missing.Path = L"C:\\Loja\\Update\\SQL.zip";
    missing.Outcome = TArchiveOutcome::Missing;
    missing.Reason = L"O arquivo não existe.";
    log.Archive(missing);
    log.WaitingForOtherRun(L"Tarpelo em 192.168.0.7");
    TRunRecord run;
    run.StartFailure = L"Não foi possível conectar ao servidor.";
    log.RunFinished(run);
    const std::vector<std::string> expected = {
        "execucao.arquivo caminho=\"C:\\\\Loja\\\\Update\\\\SQL.zip\" resultado=ausente motivo=\"O arquivo não existe.\"",
        "execucao.aguardando detentor=\"Tarpelo em 192.168.0.7\"",
        "execucao.nao-iniciada motivo=\"Não foi possível conectar ao servidor.\"",
        "execucao.fim resultado=nao-iniciada scripts=0 comandos=0 falhas=0 codigo=2 segundos=0.000",
    };
    EXPECT_EQ(sink.events, expected);
}

// Only a copy that was made writes size and hash. A failed one writes seconds and reason, and one
// switched off writes just its result. Each row uses a fresh sink and a temporary TRunLog, so
// exactly one event is expected.
TEST(RunLog, CopyOfTheDatabaseMadeFailedOrOff) {
    struct Row { TBackupRun backup; const char* event; };
    TBackupRun made;
    made.Outcome = TBackupOutcome::Made;
    made.Path = L"C:\\Loja\\Update\\Backup\\loja-20261214-073100.dump";
    made.Size = 123456;
    made.Sha256 = std::string(64, 'c');
    made.Seconds = 2.5;
    TBackupRun failed;
    failed.Outcome = TBackupOutcome::Failed;
    failed.Path = made.Path;
    failed.Seconds = 0.125;
    failed.Reason = L"O pg_dump terminou com o código 1: pg_dump: error: connection failed";
    TBackupRun off;
    off.Outcome = TBackupOutcome::Off;
    const Row rows[] = {
        {made, "execucao.copia resultado=feita caminho=\"C:\\\\Loja\\\\Update\\\\Backup\\\\loja-20261214-073100.dump\" "
               "tamanho=123456 sha256=cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc segundos=2.500"},
        {failed, "execucao.copia resultado=falhou caminho=\"C:\\\\Loja\\\\Update\\\\Backup\\\\loja-20261214-073100.dump\" "
                 "segundos=0.125 motivo=\"O pg_dump terminou com o código 1: pg_dump: error: connection failed\""},
        {off, "execucao.copia resultado=desativada"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        MemoryLog sink;
        TRunLog(sink).Backup(rows[i].backup);
        ASSERT_EQ(sink.events.size(), 1u) << "row " << i;
        EXPECT_EQ(sink.events[0], rows[i].event) << "row " << i;
    }
}

TEST(RunLog, RestoreStartAndEnd) {
    MemoryLog sink;
    TRunLog log(sink);
    // Unlike RunStarted, the restore start has no tls or modo and adds the dump path as copia.
    log.RestoreStarted(Start(), L"C:\\Loja\\a.dump");
    TRestoreRun restore;
    restore.Path = L"C:\\Loja\\a.dump";
    restore.Database = L"loja";
    restore.Seconds = 3;
    restore.Reason = L"O pg_restore terminou com o código 1";
    // With Restored false the result is falhou, and motivo comes before codigo=2. Once Restored is
    // true and Reason is cleared, the result is restaurado with codigo=0 and no motivo.
    log.RestoreFinished(restore);
    restore.Restored = true;
    restore.Reason.clear();
    log.RestoreFinished(restore);
    const std::vector<std::string> expected = {
        "restauracao.inicio versao=1.0.0.0 maquina=PDV-01 usuario=\"caixa 1\" servidor=127.0.0.1 banco=loja "
        "usuario_banco=postgres copia=\"C:\\\\Loja\\\\a.dump\"",
        "restauracao.fim resultado=falhou copia=\"C:\\\\Loja\\\\a.dump\" segundos=3.000 motivo=\"O pg_restore terminou com o "
        "código 1\" codigo=2",
        "restauracao.fim resultado=restaurado copia=\"C:\\\\Loja\\\\a.dump\" segundos=3.000 codigo=0",
    };
    EXPECT_EQ(sink.events, expected);
}

// A download event appears only when Address is set, and a 404 writes bytes=0 and no sha256. A
// non-empty Failure adds a falhou event and codigo=2; otherwise preparada and codigo=0.
TEST(RunLog, ProgramUpdateStagedOrNot) {
    TUpdateRecord staged;
    staged.Address = L"http://127.0.0.1:8080/Bravelo.zip";
    staged.HttpStatus = 200;
    staged.Bytes = 123456;
    staged.ZipSha256 = std::string(64, 'c');
    staged.StagedPath = L"C:\\Bravelo\\Bravelo.tmp";
    staged.StagedSha256 = std::string(64, 'd');
    TUpdateRecord refused;
    refused.Address = L"http://127.0.0.1:8080/Bravelo.zip";
    refused.HttpStatus = 404;
    refused.Failure = L"Não foi possivel baixar o arquivo !";
    TUpdateRecord unset;
    unset.Failure = L"O endereço de atualização (linkUpdate) não está configurado.";

    struct Row { TUpdateRecord update; std::vector<std::string> events; };
    const Row rows[] = {
        {staged,
         {"atualizacao.inicio versao=1.0.0.0 maquina=PDV-01 usuario=\"caixa 1\" modo=linha-de-comando",
          "atualizacao.download endereco=http://127.0.0.1:8080/Bravelo.zip status=200 bytes=123456 sha256=" +
              std::string(64, 'c'),
          "atualizacao.preparada caminho=\"C:\\\\Bravelo\\\\Bravelo.tmp\" sha256=" + std::string(64, 'd'),
          "atualizacao.fim resultado=preparada codigo=0 segundos=0.000"}},
        {refused,
         {"atualizacao.inicio versao=1.0.0.0 maquina=PDV-01 usuario=\"caixa 1\" modo=linha-de-comando",
          "atualizacao.download endereco=http://127.0.0.1:8080/Bravelo.zip status=404 bytes=0",
          "atualizacao.falhou motivo=\"Não foi possivel baixar o arquivo !\"",
          "atualizacao.fim resultado=falhou codigo=2 segundos=0.000"}},
        {unset,
         {"atualizacao.inicio versao=1.0.0.0 maquina=PDV-01 usuario=\"caixa 1\" modo=linha-de-comando",
          "atualizacao.falhou motivo=\"O endereço de atualização (linkUpdate) não está configurado.\"",
          "atualizacao.fim resultado=falhou codigo=2 segundos=0.000"}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        MemoryLog sink;
        TRunLog log(sink);
        TRunStart start = Start();
        // Headless gives modo=linha-de-comando. The update start carries no server or database
        // fields.
        start.Headless = true;
        log.UpdateStarted(start);
        log.UpdateFinished(rows[i].update);
        EXPECT_EQ(sink.events, rows[i].events) << "row " << i;
    }
}

// The signature line of a run and of an update: the signed comment when valid, the reason
// when refused, and a note when no key asked for one.
TEST(RunLog, SignatureOfTheArchive) {
    // Every row has Reached set. Checked false yields nao-verificada with a fixed reason, whatever
    // Status holds.
    auto signature = [](bool checked, sign::TSignatureStatus status, const wchar_t* reason, const wchar_t* comment) {
        TSignatureRun s;
        s.Reached = true;
        s.Checked = checked;
        s.Status = status;
        s.Reason = reason;
        s.TrustedComment = comment;
        return s;
    };
    using sign::TSignatureStatus;
    struct Row { TSignatureRun signature; std::string fields; };
    const Row rows[] = {
        {signature(true, TSignatureStatus::Valid, L"", L"versao 2.4\t14/12"),
         "resultado=valida comentario=\"versao 2.4\\t14/12\""},
        {signature(true, TSignatureStatus::Missing, L"o arquivo \"SQL.zip.minisig\" não existe", L""),
         "resultado=ausente motivo=\"o arquivo \\\"SQL.zip.minisig\\\" não existe\""},
        {signature(true, TSignatureStatus::Invalid, L"a assinatura não confere com o arquivo", L""),
         "resultado=invalida motivo=\"a assinatura não confere com o arquivo\""},
        {signature(true, TSignatureStatus::OtherKey, L"assinada com a chave 5E8BF23FEC9FCD11", L""),
         "resultado=outra-chave motivo=\"assinada com a chave 5E8BF23FEC9FCD11\""},
        {signature(false, TSignatureStatus::Valid, L"", L""),
         "resultado=nao-verificada motivo=\"nenhuma ChavePublica configurada: o arquivo não foi verificado\""},
    };
    // ArchiveSignature writes one event. UpdateFinished then writes download, assinatura, falhou
    // and fim, so the update's signature lands at index 2 and the total is five. Both signature
    // events share the same fields.
    for (size_t i = 0; i < std::size(rows); ++i) {
        MemoryLog sink;
        TRunLog log(sink);
        log.ArchiveSignature(rows[i].signature);
        TUpdateRecord update;
        update.Address = L"http://h/Bravelo.zip";
        update.HttpStatus = 200;
        update.Signature = rows[i].signature;
        update.Failure = L"recusada";
        log.UpdateFinished(update);
        ASSERT_EQ(sink.events.size(), 5u) << "row " << i;
        EXPECT_EQ(sink.events[0], "execucao.assinatura " + rows[i].fields) << "row " << i;
        EXPECT_EQ(sink.events[2], "atualizacao.assinatura " + rows[i].fields) << "row " << i;
    }
    // A refused signature ends the run as an archive that could not be used: exit code 2.
    TRunRecord refused;
    // rows[1] carries the Missing signature.
    refused.Archive.Outcome = TArchiveOutcome::SignatureRefused;
    refused.Archive.Signature = rows[1].signature;
    EXPECT_EQ(refused.Outcome(), TRunOutcome::ArchiveFailed);
    EXPECT_EQ(refused.ExitCode(), 2);
}

// Every kind of ending, logged and read back as the status line.
TEST(RunLog, StatusLineOfEveryEnding) {
    // Each record has an unpacked archive, so only the listed scripts decide its outcome.
    auto record = [](std::vector<TScriptRun> scripts) {
        TRunRecord run;
        run.Archive.Outcome = TArchiveOutcome::Unpacked;
        run.Scripts = std::move(scripts);
        return run;
    };
    // 1000+234+0 = 1234 comandos, shown as 1.234 with a dot for thousands. Zero failures read sem
    // falhas.
    TRunRecord clean = record({Script(L"a.sql", 1000, 0), Script(L"b.sql", 234, 0), Script(L"c.sql", 0, 0)});
    TRunRecord failing = record({Script(L"a.sql", 10, 2)});
    // A count of one takes the singular: script, comando, falha.
    TRunRecord one = record({Script(L"a.sql", 1, 1)});
    TRunRecord none = record({});
    // Thousands separators repeat: 1234567 becomes 1.234.567 and 1001 becomes 1.001.
    TRunRecord million = record({Script(L"a.sql", 1234567, 1001)});
    TRunRecord cancelled = record({Script(L"a.sql", 5, 0)});
    cancelled.Cancelled = true;
    TRunRecord damaged;
    damaged.Archive.Outcome = TArchiveOutcome::Damaged;
    TRunRecord notStarted;
    notStarted.StartFailure = L"sem conexão";
    // The interruption wins over the failure count: the line ends in interrompida and the exit
    // code is 2, not 1.
    TRunRecord interrupted = record({Script(L"a.sql", 4, 1)});
    interrupted.InterruptedScript = L"b.sql";
    interrupted.Interruption = L"Não é possível abrir o arquivo.";
    // A failed copy decides the line and exit code 2 even though the archive was unpacked.
    TRunRecord noCopy = record({});
    noCopy.Backup.Outcome = TBackupOutcome::Failed;

    // Exit codes run 0 with no failures, 1 with failures only, and 2 for a cancelled, damaged,
    // unstarted or interrupted run or a failed copy.
    struct Row { TRunRecord run; const wchar_t* line; int exitCode; };
    const Row rows[] = {
        {clean, L"Última execução: 14/12/2026 07:31 — 3 scripts, 1.234 comandos, sem falhas", 0},
        {failing, L"Última execução: 14/12/2026 07:31 — 1 script, 10 comandos, 2 falhas", 1},
        {one, L"Última execução: 14/12/2026 07:31 — 1 script, 1 comando, 1 falha", 1},
        {none, L"Última execução: 14/12/2026 07:31 — 0 scripts, 0 comandos, sem falhas", 0},
        {million, L"Última execução: 14/12/2026 07:31 — 1 script, 1.234.567 comandos, 1.001 falhas", 1},
        {cancelled, L"Última execução: 14/12/2026 07:31 — 1 script, 5 comandos, cancelada", 2},
        {damaged, L"Última execução: 14/12/2026 07:31 — o arquivo SQL.zip não pôde ser usado", 2},
        {notStarted, L"Última execução: 14/12/2026 07:31 — não foi possível iniciar", 2},
        {interrupted, L"Última execução: 14/12/2026 07:31 — 1 script, 4 comandos, interrompida", 2},
        {noCopy, L"Última execução: 14/12/2026 07:31 — não foi possível salvar a cópia do banco", 2},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        MemoryLog sink;
        TRunRecord run = rows[i].run;
        // Setting Finished to the sink's clock makes the summary built from the record match the
        // one read back from the logged text.
        run.Finished = sink.now;
        TRunLog(sink).RunFinished(run);
        EXPECT_EQ(StatusLine(FindLastRun(sink.text)), rows[i].line) << "row " << i;
        EXPECT_EQ(StatusLine(SummaryOf(run)), rows[i].line) << "row " << i;
        EXPECT_EQ(run.ExitCode(), rows[i].exitCode) << "row " << i;
    }
}

}  // namespace
}  // namespace tarpelo
