// Events of a run:
//   execucao.inicio       versao maquina usuario servidor [porta] banco usuario_banco tls modo
//   execucao.assinatura   resultado(valida|ausente|invalida|outra-chave|nao-verificada) [comentario] [motivo]
//   execucao.arquivo      caminho resultado(descompactado|ausente|danificado|assinatura-recusada|em-uso) [tamanho sha256] [motivo]
//   execucao.copia        resultado(feita|falhou|cancelada|desativada) [caminho] [tamanho sha256]
//                         [antes_de] [segundos] [motivo]
//   execucao.falha        script linha sqlstate mensagem [detalhe] [dica] [linhas_de_dados_ignoradas]
//   execucao.aviso        script linha gravidade mensagem [detalhe] [dica]
//   execucao.resumo       script falhas_registradas falhas_omitidas avisos_omitidos
//   execucao.script       nome sha256 [codificacao] comandos falhas segundos [ja_aplicado]
//                         [no_arquivo=nao] [pulado(ja-aplicado|fora-do-arquivo|incluido)] [sessao_restaurada=sim]
//   execucao.historico    resultado(indisponivel) motivo: once, when the database's history cannot be kept
//   execucao.cancelada    script comandos [depois_do_cancelar]
//   execucao.aguardando   detentor
//   execucao.reconexao    script linha motivo
//   execucao.mensagem     texto
//   execucao.nao-iniciada motivo
//   execucao.interrompida script motivo
//   execucao.fim          resultado scripts comandos falhas codigo segundos
// of a start with bad arguments:
//   argumentos.invalidos  argumentos motivo
// of a restore (/restaurar):
//   restauracao.inicio    versao maquina usuario servidor banco usuario_banco copia
//   restauracao.fim       resultado(restaurado|falhou) copia segundos [motivo] codigo
// and of a program update:
//   atualizacao.inicio    versao maquina usuario modo
//   atualizacao.download  endereco status bytes [sha256]
//   atualizacao.assinatura resultado(valida|ausente|invalida|outra-chave|nao-verificada) [comentario] [motivo]
//   atualizacao.preparada caminho sha256
//   atualizacao.falhou    motivo
//   atualizacao.fim       resultado(preparada|falhou) codigo segundos
#include "runlog/RunLog.h"

namespace tarpelo {

using log::TLogEvent;

namespace {

void AddIfPresent(TLogEvent& event, const char* key, const String& value) {
    if (!value.empty()) event.Add(key, value);
}

// The server's own words, kept under the same keys for a failure and a notice.
void AddServerText(TLogEvent& event, const db::TPgDiagnostic& report) {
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

const char* SignatureResultName(const TSignatureRun& signature) {
    if (!signature.Checked) return "nao-verificada";
    switch (signature.Status) {
        case sign::TSignatureStatus::Valid: return "valida";
        case sign::TSignatureStatus::Missing: return "ausente";
        case sign::TSignatureStatus::OtherKey: return "outra-chave";
        case sign::TSignatureStatus::Invalid: break;
    }
    return "invalida";
}

// The publisher's signed comment for a good signature; the reason for any other ending, and a
// note that nothing was checked without a key.
TLogEvent SignatureEvent(const char* name, const TSignatureRun& signature) {
    TLogEvent event(name);
    event.Add("resultado", SignatureResultName(signature));
    if (!signature.Checked)
        event.Add("motivo", L"nenhuma ChavePublica configurada: o arquivo não foi verificado");
    else if (signature.Status == sign::TSignatureStatus::Valid)
        event.Add("comentario", signature.TrustedComment);
    else
        AddIfPresent(event, "motivo", signature.Reason);
    return event;
}

const char* Mode(const TRunStart& start) { return start.Headless ? "linha-de-comando" : "janela"; }

}  // namespace

const char* OutcomeName(TRunOutcome outcome) { return NamesOf(outcome).Log; }

void TRunLog::RunStarted(const TRunStart& start) {
    TLogEvent event = StartEvent("execucao.inicio", start);
    event.Add("servidor", start.Server);
    if (start.Port > 0) event.Add("porta", start.Port);
    event.Add("banco", start.Database).Add("usuario_banco", start.DatabaseUser);
    event.Add("tls", start.Tls.empty() ? String(L"nao") : start.Tls);
    event.Add("modo", Mode(start));
    sink_.Write(event.Text());
}

void TRunLog::Archive(const TArchiveRun& archive) {
    TLogEvent event("execucao.arquivo");
    event.Add("caminho", archive.Path).Add("resultado", NamesOf(archive.Outcome).Log);
    if (!archive.Sha256.empty()) event.Add("tamanho", static_cast<unsigned long long>(archive.Size)).Add("sha256", archive.Sha256);
    AddIfPresent(event, "motivo", archive.Reason);
    sink_.Write(event.Text());
}

void TRunLog::ArchiveSignature(const TSignatureRun& signature) {
    sink_.Write(SignatureEvent("execucao.assinatura", signature).Text());
}

void TRunLog::Backup(const TBackupRun& backup) {
    TLogEvent event("execucao.copia");
    event.Add("resultado", BackupOutcomeName(backup.Outcome));
    AddIfPresent(event, "caminho", backup.Path);
    if (!backup.Sha256.empty())
        event.Add("tamanho", static_cast<unsigned long long>(backup.Size)).Add("sha256", backup.Sha256);
    AddIfPresent(event, "antes_de", backup.Preceded);
    if (backup.Outcome != TBackupOutcome::Off) event.AddSeconds("segundos", backup.Seconds);
    AddIfPresent(event, "motivo", backup.Reason);
    sink_.Write(event.Text());
}

void TRunLog::Failure(const String& script, const db::TFDScriptError& failure) {
    TLogEvent event("execucao.falha");
    event.Add("script", script);
    AddIfPresent(event, "incluido", failure.IncludedFile);
    event.Add("linha", failure.Line).Add("sqlstate", failure.Diagnostic.SqlState);
    AddServerText(event, failure.Diagnostic);
    if (failure.DataLinesSkipped > 0) event.Add("linhas_de_dados_ignoradas", failure.DataLinesSkipped);
    sink_.Write(event.Text());
}

void TRunLog::Notice(const String& script, const db::TFDScriptNotice& notice) {
    TLogEvent event("execucao.aviso");
    event.Add("script", script);
    AddIfPresent(event, "incluido", notice.IncludedFile);
    event.Add("linha", notice.Line).Add("gravidade", notice.Diagnostic.Severity);
    AddServerText(event, notice.Diagnostic);
    sink_.Write(event.Text());
}

void TRunLog::Summarised(const String& script, long long failuresLogged, long long failuresLeftOut,
                         long long noticesLeftOut) {
    TLogEvent event("execucao.resumo");
    event.Add("script", script).Add("falhas_registradas", failuresLogged).Add("falhas_omitidas", failuresLeftOut);
    sink_.Write(event.Add("avisos_omitidos", noticesLeftOut).Text());
}

void TRunLog::Script(const TScriptRun& script) {
    TLogEvent event("execucao.script");
    event.Add("nome", script.Name).Add("sha256", script.Sha256.empty() ? std::string("-") : script.Sha256);
    if (!script.Encoding.empty()) event.Add("codificacao", script.Encoding);
    event.Add("comandos", script.Statements).Add("falhas", script.Failures).AddSeconds("segundos", script.Seconds);
    AddIfPresent(event, "ja_aplicado", script.PreviouslyApplied);
    if (!script.InArchive) event.Add("no_arquivo", "nao");
    if (script.Skipped != TScriptSkip::None) event.Add("pulado", NamesOf(script.Skipped).Log);
    // Its SET, SET ROLE or set_config did not reach the next script.
    if (script.SessionReset) event.Add("sessao_restaurada", "sim");
    sink_.Write(event.Text());
}

void TRunLog::HistoryUnavailable(const String& reason) {
    sink_.Write(TLogEvent("execucao.historico").Add("resultado", "indisponivel").Add("motivo", reason).Text());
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

void TRunLog::RestoreStarted(const TRunStart& start, const String& copy) {
    TLogEvent event = StartEvent("restauracao.inicio", start);
    event.Add("servidor", start.Server).Add("banco", start.Database).Add("usuario_banco", start.DatabaseUser);
    event.Add("copia", copy);
    sink_.Write(event.Text());
}

void TRunLog::RestoreFinished(const TRestoreRun& restore) {
    TLogEvent event("restauracao.fim");
    event.Add("resultado", restore.Restored ? "restaurado" : "falhou").Add("copia", restore.Path);
    event.AddSeconds("segundos", restore.Seconds);
    AddIfPresent(event, "motivo", restore.Reason);
    event.Add("codigo", restore.Restored ? kExitOk : kExitNotRun);
    sink_.Write(event.Text());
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
    if (update.Signature.Reached) sink_.Write(SignatureEvent("atualizacao.assinatura", update.Signature).Text());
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
