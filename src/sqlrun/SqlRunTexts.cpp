/*
 * Composes the messages a SQL run shows its user. MensagemFimDaExecucao and MotivoDaParada read
 * the run record and pick a cause in a fixed order. Reasons from before any script come first
 * (signature, cancel, start failure, unpacking, backup), then the cancel and the failed scripts.
 * AcrescentaParagrafo joins these into paragraphs separated by blank lines. Smaller builders give
 * the unpacking, history, waiting and progress lines. Every function only reads its arguments and
 * returns new text.
 */
#include "sqlrun/SqlRunTexts.h"

#include <algorithm>

#include "files/ArchiveSignature.h"
#include "core/Paths.h"

namespace tarpelo {

namespace {

// Server messages may carry detail lines ("LINE 1: ...") that do not fit a short list.
String FirstLine(const String& text) {
    // The text is cut at the first CR or LF, and text with neither is kept whole. Example: a
    // 250-character first line keeps 200 characters plus "...".
    String line = text.substr(0, text.find_first_of(L"\r\n"));
    constexpr size_t kMaxLength = 200;
    if (line.size() > kMaxLength) line = line.substr(0, kMaxLength) + L"...";
    return line;
}

}  // namespace

String MensagemDescompactacaoFalhou(const String& arquivo, const String& motivo) {
    return WithFullStop(L"Não foi possível descompactar o arquivo " + arquivo + L": " + motivo);
}

String MensagemScriptsComFalhas(const std::vector<TScriptRun>& scripts) {
    // Counts the scripts with at least one failure. With none, the empty result adds no paragraph.
    const auto n = std::count_if(scripts.begin(), scripts.end(), [](const TScriptRun& s) { return s.Failures > 0; });
    if (n == 0) return String();
    String texto = L"A execução terminou com falhas em " + IntToStr(static_cast<long long>(n)) +
                   (n == 1 ? L" script:" : L" scripts:");
    for (const TScriptRun& s : scripts) {
        if (s.Failures == 0) continue;
        texto += L"\r\n\r\n" + s.Name + L": " + IntToStr(s.Failures) +
                 (s.Failures == 1 ? L" comando falhou" : L" comandos falharam");
        // Errors may hold fewer entries than Failures counts. With 3 stored errors, a limit of at
        // least 3 and Failures 8, three lines are shown and the other 5 are only counted.
        const int mostradas = std::min(static_cast<int>(s.Errors.size()), kFalhasMostradasPorScript);
        for (int i = 0; i < mostradas; ++i) {
            const db::TFDScriptError& f = s.Errors[i];
            // The included file is named first when the failure came from a file pulled in by the
            // script.
            texto += L"\r\n    " + (f.IncludedFile.empty() ? String() : f.IncludedFile + L", ") + L"linha " + IntToStr(f.Line);
            if (!f.Diagnostic.SqlState.empty()) texto += L" [" + f.Diagnostic.SqlState + L"]";
            texto += L": " + FirstLine(f.Diagnostic.Message);
        }
        const int ocultas = s.Failures - mostradas;
        if (ocultas > 0)
            texto += L"\r\n    ... e mais " + IntToStr(ocultas) + (ocultas == 1 ? L" falha" : L" falhas");
    }
    return texto;
}

String MensagemCancelada(const String& script, long long comandos, long long depoisDoCancelar,
                         long long comandosDaExecucao) {
    // An empty script name means the cancel came before any script started.
    if (script.empty()) return L"A execução foi cancelada antes de qualquer script.";
    // The run's count includes earlier scripts. Example: with total 1200 and comandos 300, 1200
    // leads and 300 follows in parentheses; equal counts show only one number.
    const long long total = std::max(comandos, comandosDaExecucao);
    String texto = L"A execução foi cancelada em " + script + L", após " + GroupThousands(total) +
                   (total == 1 ? L" comando" : L" comandos");
    if (total != comandos) texto += L" (" + GroupThousands(comandos) + L" deste script)";
    texto += L".";
    // They were already on their way when the click came, whether or not the session could
    // be ended afterwards.
    if (depoisDoCancelar > 0)
        texto += L" Destes, " + GroupThousands(depoisDoCancelar) +
                 (depoisDoCancelar == 1 ? L" terminou depois do Cancelar: já estava a caminho do servidor."
                                        : L" terminaram depois do Cancelar: já estavam a caminho do servidor.");
    return texto;
}

namespace {

// The run's end before any script: what stopped it; empty when the scripts were reached.
String MotivoAntesDosScripts(const TRunRecord& run) {
    const TArchiveRun& archive = run.Archive;
    // A refused signature comes first, since the unpacking never starts after it.
    if (archive.Signature.Refused()) return SignatureRefusalText(ExtractFileName(archive.Path), archive.Signature);
    // A cancel before the archive was unpacked means no script ran, so the "before any script"
    // wording is used.
    if (run.Cancelled && !archive.Unpacked()) return MensagemCancelada(String(), 0);
    // A start failure before the archive (settings, connection, another run in the folder).
    if (!run.StartFailure.empty() && archive.Outcome == TArchiveOutcome::NotReached) return run.StartFailure;
    if (!archive.Unpacked()) return MensagemDescompactacaoFalhou(archive.Path, archive.Reason);
    if (run.Backup.Outcome == TBackupOutcome::Failed) return MensagemCopiaFalhou(run.Backup);
    // Another run kept the database for longer than this one waits.
    if (!run.StartFailure.empty()) return run.StartFailure;
    return String();
}

String Lista(const std::vector<String>& nomes) {
    String texto;
    // Joins names with ", "; an empty list gives empty text.
    for (size_t i = 0; i < nomes.size(); ++i) texto += (i == 0 ? L"" : L", ") + nomes[i];
    return texto;
}

void AcrescentaParagrafo(String& texto, const String& paragrafo) {
    // Empty paragraphs are dropped, and the blank line goes only between two paragraphs.
    if (!paragrafo.empty()) texto += (texto.empty() ? L"" : L"\r\n\r\n") + paragrafo;
}

// The one line of what to do, after a run that did not go as planned.
String ProximoPasso(const TRunRecord& run) {
    // The wording is singular only when exactly one script failed.
    if (run.Outcome() == TRunOutcome::Failed) {
        const auto n = std::count_if(run.Scripts.begin(), run.Scripts.end(), [](const TScriptRun& s) { return s.Failures > 0; });
        return n == 1 ? L"Os demais comandos foram gravados. Corrija o script e execute de novo; detalhes em Tarpelo.log."
                      : L"Os demais comandos foram gravados. Corrija os scripts e execute de novo; detalhes em Tarpelo.log.";
    }
    const TArchiveOutcome archive = run.Archive.Outcome;
    // Only a missing or damaged archive asks for a new SQL.zip; any other outcome gives no next
    // step.
    if (archive == TArchiveOutcome::Missing || archive == TArchiveOutcome::Damaged)
        return L"Nenhum script foi executado. Coloque um SQL.zip completo na pasta Update e execute de novo.";
    return String();
}

}  // namespace

String MotivoDaParada(const TRunRecord& run) {
    // Only runs whose exit code is kExitNotRun get a reason. The order is: reasons from before the
    // scripts, then the cancel, then the runner's interruption text.
    if (run.ExitCode() != kExitNotRun) return String();
    const String antes = MotivoAntesDosScripts(run);
    if (!antes.empty()) return antes;
    if (run.Cancelled) return MensagemCancelada(run.CancelledScript, run.CancelledAfter, run.RanAfterCancel, run.Statements());
    return run.Interruption;
}

String MensagemHistoricoIndisponivel(const String& motivo) {
    return L"O histórico de execuções não pôde ser guardado no banco (tarpelo.historico_execucao): " +
           WithFullStop(motivo) + L" A execução seguiu sem ele.";
}

String MensagemReexecucoes(const std::vector<TScriptRun>& scripts) {
    // The three checks are independent, so one script can appear in more than one list (for
    // example, both re-run and absent from the archive).
    std::vector<String> repetidos, pulados, fora, foraPulados, incluidos;
    for (const TScriptRun& s : scripts) {
        if (s.Skipped == TScriptSkip::Included) incluidos.push_back(s.Name);
        if (s.Skipped == TScriptSkip::AlreadyApplied) pulados.push_back(s.Name);
        else if (!s.PreviouslyApplied.empty()) repetidos.push_back(s.Name);
        if (s.Skipped == TScriptSkip::NotInArchive) foraPulados.push_back(s.Name);
        else if (!s.InArchive) fora.push_back(s.Name);
    }
    String texto;
    if (!repetidos.empty())
        AcrescentaParagrafo(texto, L"Já tinham sido executados sem falhas neste banco, com o mesmo conteúdo, e foram "
                                   L"executados de novo: " + Lista(repetidos) + L".");
    if (!pulados.empty())
        AcrescentaParagrafo(texto, L"Não executados, porque já tinham sido executados sem falhas neste banco com o "
                                   L"mesmo conteúdo (RepetirAplicados=0): " + Lista(pulados) + L".");
    if (!fora.empty())
        AcrescentaParagrafo(texto, L"Não estão no SQL.zip atual (ficaram em Update\\SQL de um arquivo anterior) e "
                                   L"foram executados: " + Lista(fora) + L".");
    if (!foraPulados.empty())
        AcrescentaParagrafo(texto, L"Não executados, porque não estão no SQL.zip atual (SomenteDoArquivo=1): " +
                                       Lista(foraPulados) + L".");
    if (!incluidos.empty())
        AcrescentaParagrafo(texto, L"Não executados à parte, porque outro script os inclui (\\i) e eles foram "
                                   L"executados ali: " + Lista(incluidos) + L".");
    return texto;
}

String MensagemFimDaExecucao(const TRunRecord& run) {
    String antes = MotivoAntesDosScripts(run);
    if (!antes.empty()) {
        AcrescentaParagrafo(antes, ProximoPasso(run));
        return antes;
    }
    // Paragraph order: the cancel, then the failing scripts, then the next step.
    String texto = run.Cancelled ? MensagemCancelada(run.CancelledScript, run.CancelledAfter, run.RanAfterCancel, run.Statements()) : String();
    AcrescentaParagrafo(texto, MensagemScriptsComFalhas(run.Scripts));
    AcrescentaParagrafo(texto, ProximoPasso(run));
    // A clean run still shows no box: the re-runs are told where a box is shown anyway (and
    // always in the log, the report and the standard output).
    if (!texto.empty()) AcrescentaParagrafo(texto, MensagemReexecucoes(run.Scripts));
    return texto;
}

String MensagemNaoIniciada(const String& motivo) { return L"Nenhum script foi executado. " + WithFullStop(motivo); }

String MensagemOutraExecucao(const String& detentor) {
    // The 10-minute wait is fixed wording and is not taken from any argument.
    return L"Outra execução (" + detentor +
           L") está atualizando este banco de dados; esta esperou 10 minutos por ela e não executou nenhum script.";
}

String TextoOutraExecucaoNaPasta() { return L"outra execução do Tarpelo nesta mesma pasta"; }

String MensagemOutraExecucaoNaPasta() {
    return L"Outra execução do Tarpelo nesta mesma pasta ainda estava em andamento; esta esperou 10 minutos por ela "
           L"e não executou nenhum script.";
}

String TextoAguardando(const String& detentor) { return L"Aguardando outra execução\u2026 (" + detentor + L")"; }

String TextoDescompactando(const String& arquivo) { return L"Descompactando " + arquivo + L"..."; }

// Uses the singular "comando" only when the count is exactly 1, as in "1 comando" and "0
// comandos".
String TextoExecutando(const String& script, int posicao, int total, long long comandos) {
    return L"Executando " + script + L" (" + IntToStr(posicao) + L" de " + IntToStr(total) + L") \u2014 " +
           GroupThousands(comandos) + (comandos == 1 ? L" comando" : L" comandos");
}

}  // namespace tarpelo
