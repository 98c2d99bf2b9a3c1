// Events of a run:
//   execucao.inicio       versao maquina usuario servidor banco usuario_banco modo
//   execucao.arquivo      caminho resultado(descompactado|ausente|danificado) [tamanho sha256] [motivo]
//   execucao.falha        script linha sqlstate mensagem [detalhe] [dica]
//   execucao.aviso        script linha gravidade mensagem [detalhe] [dica]
//   execucao.script       nome sha256 comandos falhas segundos
//   execucao.cancelada    script comandos [depois_do_cancelar]
//   execucao.aguardando   detentor
//   execucao.reconexao    script linha motivo
//   execucao.mensagem     texto
//   execucao.nao-iniciada motivo
//   execucao.interrompida script motivo
//   execucao.fim          resultado scripts comandos falhas codigo segundos
// of a start with bad arguments:
//   argumentos.invalidos  argumentos motivo
// and of a program update:
//   atualizacao.inicio    versao maquina usuario modo
//   atualizacao.download  endereco status bytes [sha256]
//   atualizacao.preparada caminho sha256
//   atualizacao.falhou    motivo
//   atualizacao.fim       resultado(preparada|falhou) codigo segundos
#include "runlog/RunLog.h"

namespace tarpelo {

using log::TLogEvent;

namespace {

const char* ArchiveOutcomeName(TArchiveOutcome outcome) {
    switch (outcome) {
        case TArchiveOutcome::Unpacked: return "descompactado";
        case TArchiveOutcome::Missing: return "ausente";
        case TArchiveOutcome::Damaged: return "danificado";
        case TArchiveOutcome::NotReached: break;
    }
    return "nao-aberto";
}

void AddIfPresent(TLogEvent& event, const char* key, const String& value) {
    if (!value.empty()) event.Add(key, value);
}

// The server's own words, kept under the same keys for a failure and a notice.
template <typename Report>
void AddServerText(TLogEvent& event, const Report& report) {
    event.Add("mensagem", report.Message);
    AddIfPresent(event, "detalhe", report.Detail);
    AddIfPresent(event, "dica", report.Hint);
}

double SecondsBetween(const log::TLogTime& from, const log::TLogTime& to) {
    return static_cast<double>(to.UtcMilliseconds() - from.UtcMilliseconds()) / 1000.0;
}

TLogEvent StartEvent(const char* name, const TRunStart& start) {
    TLogEvent event(name);
    event.Add("versao", start.Version).Add("maquina", start.Machine).Add("usuario", start.WindowsUser);
    return event;
}

const char* Mode(const TRunStart& start) { return start.Headless ? "linha-de-comando" : "janela"; }

}  // namespace

const char* OutcomeName(TRunOutcome outcome) {
    switch (outcome) {
        case TRunOutcome::Succeeded: return "sucesso";
        case TRunOutcome::Failed: return "falhas";
        case TRunOutcome::NotStarted: return "nao-iniciada";
        case TRunOutcome::ArchiveFailed: return "arquivo";
        case TRunOutcome::Cancelled: return "cancelada";
        case TRunOutcome::Interrupted: return "interrompida";
    }
    return "";
}

void TRunLog::RunStarted(const TRunStart& start) {
    TLogEvent event = StartEvent("execucao.inicio", start);
    event.Add("servidor", start.Server).Add("banco", start.Database).Add("usuario_banco", start.DatabaseUser);
    event.Add("modo", Mode(start));
    sink_.Write(event.Text());
}

void TRunLog::Archive(const TArchiveRun& archive) {
    TLogEvent event("execucao.arquivo");
    event.Add("caminho", archive.Path).Add("resultado", ArchiveOutcomeName(archive.Outcome));
    if (!archive.Sha256.empty()) event.Add("tamanho", static_cast<unsigned long long>(archive.Size)).Add("sha256", archive.Sha256);
    AddIfPresent(event, "motivo", archive.Reason);
    sink_.Write(event.Text());
}

void TRunLog::Failure(const String& script, const TRunFailure& failure) {
    TLogEvent event("execucao.falha");
    event.Add("script", script).Add("linha", failure.Line).Add("sqlstate", failure.SqlState);
    AddServerText(event, failure);
    sink_.Write(event.Text());
}

void TRunLog::Notice(const String& script, const TRunNotice& notice) {
    TLogEvent event("execucao.aviso");
    event.Add("script", script).Add("linha", notice.Line).Add("gravidade", notice.Severity);
    AddServerText(event, notice);
    sink_.Write(event.Text());
}

void TRunLog::Script(const TScriptRun& script) {
    TLogEvent event("execucao.script");
    event.Add("nome", script.Name).Add("sha256", script.Sha256.empty() ? std::string("-") : script.Sha256);
    event.Add("comandos", script.Statements).Add("falhas", script.Failures).AddSeconds("segundos", script.Seconds);
    sink_.Write(event.Text());
}

void TRunLog::Cancelled(const String& script, long long statementsBefore, long long ranAfterCancel) {
    TLogEvent event("execucao.cancelada");
    if (!script.empty()) event.Add("script", script);
    event.Add("comandos", statementsBefore);
    if (ranAfterCancel > 0) event.Add("depois_do_cancelar", ranAfterCancel);
    sink_.Write(event.Text());
}

void TRunLog::WaitingForOtherRun(const String& holder) {
    sink_.Write(TLogEvent("execucao.aguardando").Add("detentor", holder).Text());
}

void TRunLog::Reconnected(const String& script, int line, const String& reason) {
    sink_.Write(TLogEvent("execucao.reconexao").Add("script", script).Add("linha", line).Add("motivo", reason).Text());
}

void TRunLog::Message(const String& text) { sink_.Write(TLogEvent("execucao.mensagem").Add("texto", text).Text()); }

void TRunLog::RunFinished(const TRunRecord& run) {
    if (!run.StartFailure.empty())
        sink_.Write(TLogEvent("execucao.nao-iniciada").Add("motivo", run.StartFailure).Text());
    if (!run.Interruption.empty()) {
        TLogEvent event("execucao.interrompida");
        if (!run.InterruptedScript.empty()) event.Add("script", run.InterruptedScript);
        sink_.Write(event.Add("motivo", run.Interruption).Text());
    }
    TLogEvent event(kRunEndEvent);
    event.Add("resultado", OutcomeName(run.Outcome()));
    event.Add("scripts", static_cast<long long>(run.Scripts.size())).Add("comandos", run.Statements());
    event.Add("falhas", run.Failures()).Add("codigo", run.ExitCode());
    event.AddSeconds("segundos", SecondsBetween(run.Started, run.Finished));
    sink_.Write(event.Text());
}

void TRunLog::InvalidArguments(const String& arguments, const String& reason) {
    sink_.Write(TLogEvent("argumentos.invalidos").Add("argumentos", arguments).Add("motivo", reason).Text());
}

void TRunLog::UpdateStarted(const TRunStart& start) {
    TLogEvent event = StartEvent("atualizacao.inicio", start);
    event.Add("modo", Mode(start));
    sink_.Write(event.Text());
}

void TRunLog::UpdateFinished(const TUpdateRecord& update) {
    if (!update.Address.empty()) {
        TLogEvent download("atualizacao.download");
        download.Add("endereco", update.Address).Add("status", update.HttpStatus);
        download.Add("bytes", static_cast<unsigned long long>(update.Bytes));
        if (!update.ZipSha256.empty()) download.Add("sha256", update.ZipSha256);
        sink_.Write(download.Text());
    }
    if (update.Staged())
        sink_.Write(TLogEvent("atualizacao.preparada").Add("caminho", update.StagedPath).Add("sha256", update.StagedSha256).Text());
    else
        sink_.Write(TLogEvent("atualizacao.falhou").Add("motivo", update.Failure).Text());
    TLogEvent end("atualizacao.fim");
    end.Add("resultado", update.Staged() ? "preparada" : "falhou").Add("codigo", update.ExitCode());
    end.AddSeconds("segundos", SecondsBetween(update.Started, update.Finished));
    sink_.Write(end.Text());
}

}  // namespace tarpelo
