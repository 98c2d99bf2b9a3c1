// The texts that end an "Executar SQL" run which did not go as planned.
#pragma once

#include <vector>

#include "sqlrun/SqlRun.h"
#include "core/SysUtils.h"

namespace tarpelo {

// A script whose execution counted failed statements, with the first few of them.
struct ScriptComFalhas {
    struct Falha {
        int Linha = 0;
        String SqlState;
        String Mensagem;
    };
    String Nome;
    int TotalErros = 0;
    std::vector<Falha> Primeiras;
};

// How many failures of one script the message shows.
constexpr int kFalhasMostradasPorScript = 3;

// "Não foi possível descompactar o arquivo <arquivo>: <motivo>."
String MensagemDescompactacaoFalhou(const String& arquivo, const String& motivo);
// One paragraph per script: its name, how many statements failed, and the first failures
// (line, SQLSTATE and the first line of the server's message).
String MensagemScriptsComFalhas(const std::vector<ScriptComFalhas>& scripts);

// "A execução foi cancelada em 002.sql, após 1.234 comandos." (or before any script).
// depoisDoCancelar: of those statements, the ones that still ran after the click.
String MensagemCancelada(const String& script, long long comandos, long long depoisDoCancelar = 0);
// Another run held the database for longer than an unattended run waits.
String MensagemOutraExecucao(const String& detentor);
// The overlay while another run holds the database.
String TextoAguardando(const String& detentor);

// The box that ends a run: why the archive could not be unpacked, that it was cancelled,
// and the scripts with failures; empty for a clean run.
String MensagemFimDaExecucao(const TSqlRunResult& result);

// What the overlay says while the run goes on.
String TextoDescompactando(const String& arquivo);  // "Descompactando SQL.zip..."
// "Executando 002_produtos.sql (2 de 5) — 1.234 comandos"
String TextoExecutando(const String& script, int posicao, int total, long long comandos);

}  // namespace tarpelo
