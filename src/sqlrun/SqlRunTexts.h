// The texts that end an "Executar SQL" run which did not go as planned.
#pragma once

#include <vector>

#include "core/SysUtils.h"
#include "runlog/RunRecord.h"

namespace tarpelo {

// How many failures of one script the message shows.
constexpr int kFalhasMostradasPorScript = 3;

// "Não foi possível descompactar o arquivo <arquivo>: <motivo>."
String MensagemDescompactacaoFalhou(const String& arquivo, const String& motivo);
// One paragraph per script with failures: its name, how many statements failed, and the first
// failures (line, SQLSTATE and the first line of the server's message); empty when none failed.
String MensagemScriptsComFalhas(const std::vector<TScriptRun>& scripts);

// "A execução foi cancelada em 002.sql, após 1.234 comandos." (or before any script):
// comandos of that script, comandosDaExecucao of the whole run (said too when more).
// depoisDoCancelar: of those statements, the ones that still ran after the click.
String MensagemCancelada(const String& script, long long comandos, long long depoisDoCancelar = 0,
                         long long comandosDaExecucao = 0);
// A run that could not start: "Nenhum script foi executado. <motivo>."
String MensagemNaoIniciada(const String& motivo);
// Another run held the database for longer than an unattended run waits.
String MensagemOutraExecucao(const String& detentor);
// Who holds the program folder: another run of this same folder.
String TextoOutraExecucaoNaPasta();
// Another run in the same folder went on for longer than an unattended run waits.
String MensagemOutraExecucaoNaPasta();
// The overlay while another run holds the database.
String TextoAguardando(const String& detentor);

// The box that ends a run: why the archive could not be unpacked, that it was cancelled,
// and the scripts with failures, then what to do next, then the re-runs and strays
// (MensagemReexecucoes); empty for a clean run.
String MensagemFimDaExecucao(const TRunRecord& run);

// Why a run could not start or was cut short, in one text (the end box's first words);
// empty for a run that ended with exit code 0 or 1.
String MotivoDaParada(const TRunRecord& run);

// The database's history of runs could not be kept, and why.
String MensagemHistoricoIndisponivel(const String& motivo);

// The scripts that ran before here with the same content, those left in Update\SQL by an
// earlier archive, and those the settings skipped; empty when there are none.
String MensagemReexecucoes(const std::vector<TScriptRun>& scripts);

// What the overlay says while the run goes on.
String TextoDescompactando(const String& arquivo);  // "Descompactando SQL.zip..."
// "Executando 002_produtos.sql (2 de 5) — 1.234 comandos"
String TextoExecutando(const String& script, int posicao, int total, long long comandos);

}  // namespace tarpelo
