#include "sqlrun/SqlRunTexts.h"

#include "files/ArchiveSignature.h"
#include "core/Paths.h"

namespace tarpelo {

namespace {

// Server messages may carry detail lines ("LINE 1: ...") that do not fit a short list.
String FirstLine(const String& text) {
    String line = text.substr(0, text.find_first_of(L"\r\n"));
    constexpr size_t kMaxLength = 200;
    if (line.size() > kMaxLength) line = line.substr(0, kMaxLength) + L"...";
    return line;
}

ScriptComFalhas FalhasDoScript(const TSqlRunScript& run) {
    ScriptComFalhas script;
    script.Nome = run.Name;
    script.TotalErros = run.Failures;
    for (const auto& erro : run.Errors) {
        if (static_cast<int>(script.Primeiras.size()) == kFalhasMostradasPorScript) break;
        script.Primeiras.push_back({erro.Line, erro.Diagnostic.SqlState, FirstLine(erro.Diagnostic.Message)});
    }
    return script;
}

}  // namespace

String MensagemDescompactacaoFalhou(const String& arquivo, const String& motivo) {
    return WithFullStop(L"Não foi possível descompactar o arquivo " + arquivo + L": " + motivo);
}

String MensagemScriptsComFalhas(const std::vector<ScriptComFalhas>& scripts) {
    const size_t n = scripts.size();
    String texto = L"A atualização terminou com falhas em " + IntToStr(static_cast<long long>(n)) +
                   (n == 1 ? L" script:" : L" scripts:");
    for (const ScriptComFalhas& s : scripts) {
        texto += L"\r\n\r\n" + s.Nome + L": " + IntToStr(s.TotalErros) +
                 (s.TotalErros == 1 ? L" comando falhou" : L" comandos falharam");
        for (const ScriptComFalhas::Falha& f : s.Primeiras) {
            texto += L"\r\n    linha " + IntToStr(f.Linha);
            if (!f.SqlState.empty()) texto += L" [" + f.SqlState + L"]";
            texto += L": " + f.Mensagem;
        }
        const int ocultas = s.TotalErros - static_cast<int>(s.Primeiras.size());
        if (ocultas > 0)
            texto += L"\r\n    ... e mais " + IntToStr(ocultas) + (ocultas == 1 ? L" falha" : L" falhas");
    }
    return texto;
}

String MensagemCancelada(const String& script, long long comandos, long long depoisDoCancelar) {
    if (script.empty()) return L"A execução foi cancelada antes de qualquer script.";
    String texto = L"A execução foi cancelada em " + script + L", após " + GroupThousands(comandos) +
                   (comandos == 1 ? L" comando." : L" comandos.");
    if (depoisDoCancelar > 0)
        texto += L" Destes, " + GroupThousands(depoisDoCancelar) +
                 (depoisDoCancelar == 1 ? L" terminou" : L" terminaram") +
                 L" depois do Cancelar: já estavam a caminho do servidor, e a sessão não pôde ser encerrada.";
    return texto;
}

String MensagemFimDaExecucao(const TSqlRunResult& result) {
    if (result.Signature.Refused()) return SignatureRefusalText(ExtractFileName(result.Archive), result.Signature);
    if (result.Cancelled && !result.Unpacked) return MensagemCancelada(String(), 0);
    if (!result.Unpacked) return MensagemDescompactacaoFalhou(result.Archive, result.UnpackFailure);
    if (result.Backup.Outcome == TBackupOutcome::Failed) return MensagemCopiaFalhou(result.Backup);
    if (result.LockTimedOut) return MensagemOutraExecucao(result.LockHolder);
    std::vector<ScriptComFalhas> falhas;
    for (const TSqlRunScript& s : result.Scripts)
        if (s.Failures > 0) falhas.push_back(FalhasDoScript(s));
    String texto = result.Cancelled ? MensagemCancelada(result.CancelledScript, result.CancelledAfter, result.RanAfterCancel) : String();
    if (!falhas.empty()) texto += (texto.empty() ? L"" : L"\r\n\r\n") + MensagemScriptsComFalhas(falhas);
    return texto;
}

String MensagemOutraExecucao(const String& detentor) {
    return L"Outra execução (" + detentor +
           L") está atualizando este banco de dados; esta esperou 10 minutos por ela e não executou nenhum script.";
}

String TextoAguardando(const String& detentor) { return L"Aguardando outra execução\u2026 (" + detentor + L")"; }

String TextoDescompactando(const String& arquivo) { return L"Descompactando " + arquivo + L"..."; }

String TextoExecutando(const String& script, int posicao, int total, long long comandos) {
    return L"Executando " + script + L" (" + IntToStr(posicao) + L" de " + IntToStr(total) + L") \u2014 " +
           GroupThousands(comandos) + (comandos == 1 ? L" comando" : L" comandos");
}

}  // namespace tarpelo
