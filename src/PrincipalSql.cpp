// The "Executar SQL" run: unpack Update\SQL.zip into Update\SQL, list the scripts there and
// hand each one to the database module's script runner.
#include "PrincipalSql.h"

#include <memory>
#include <new>

#include "DataModule.h"
#include "Principal.h"
#include "win/Handles.h"
#include "win/Win32Error.h"
#include "zip/ZipFile.h"

namespace tarpelo {

namespace {

// Server messages may carry detail lines ("LINE 1: ...") that do not fit a short list.
String FirstLine(const String& text) {
    String line = text.substr(0, text.find_first_of(L"\r\n"));
    constexpr size_t kMaxLength = 200;
    if (line.size() > kMaxLength) line = line.substr(0, kMaxLength) + L"...";
    return line;
}

template <typename Runner>
ScriptComFalhas FalhasDoScript(const String& nome, const Runner& runner) {
    ScriptComFalhas script;
    script.Nome = nome;
    script.TotalErros = runner.TotalErrors();
    for (const auto& erro : runner.Errors()) {
        if (static_cast<int>(script.Primeiras.size()) == kFalhasMostradasPorScript) break;
        script.Primeiras.push_back({erro.Line, erro.SqlState, FirstLine(erro.Message)});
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

bool TfrmAtualizar::Descompactar(const String& caminho, const String& localDescompactar) {
    String motivo;
    return Descompactar(caminho, localDescompactar, motivo);
}

bool TfrmAtualizar::Descompactar(const String& caminho, const String& localDescompactar, String& motivo) {
    try {
        zip::TZipFile descompactador;
        descompactador.Open(caminho, zip::TZipMode::zmRead);
        descompactador.ExtractAll(localDescompactar);
        descompactador.Close();
        return true;
    } catch (const Exception& e) {
        motivo = e.Message();
    } catch (const std::bad_alloc&) {
        motivo = L"memória insuficiente";
    } catch (...) {
        motivo = L"erro inesperado";
    }
    return false;
}

void TfrmAtualizar::LoadFiles(TStringList& ListFiles, const String& Path, const String& Extension, bool Upper) {
    WIN32_FIND_DATAW encontrado;
    win::unique_hfind busca(::FindFirstFileW((Path + Extension).c_str(), &encontrado));
    if (!busca) return;
    // Sorted here rather than trusting the search's order, which only NTFS keeps by name.
    TStringList nomes;
    do {
        const String nome = encontrado.cFileName;
        nomes.Add(Upper ? UpperAscii(nome) : nome);
    } while (::FindNextFileW(busca.get(), &encontrado));
    nomes.Sort();
    for (const String& nome : nomes.Items()) ListFiles.Add(nome);
}

void TfrmAtualizar::Button2Click(vcl::TObject* Sender) {
    const String Path = win::ProgramFolder();
    const String winTemp = Path + L"Update\\";
    const String arquivo = winTemp + L"SQL.zip";
    const String pastaScripts = Path + L"Update\\SQL";

    String motivo;
    if (!Descompactar(arquivo, pastaScripts, motivo)) {
        vcl::ShowMessage(MensagemDescompactacaoFalhou(arquivo, motivo));
        return;
    }

    auto FileList = std::make_unique<TStringList>();
    LoadFiles(*FileList, Path, L"Update\\SQL\\*.sql", false);

    auto& scripts = *dmPrincipal->fdScripts;
    std::vector<ScriptComFalhas> falhas;
    const int total = FileList->Count();
    for (int I = 0; I < total; ++I) {
        scripts.SQLScriptFileName = Path + L"Update\\SQL\\" + (*FileList)[I];
        scripts.ValidateAll();
        scripts.ExecuteAll();
        if (scripts.TotalErrors() > 0) falhas.push_back(FalhasDoScript((*FileList)[I], scripts));
    }
    if (!falhas.empty()) vcl::ShowMessage(MensagemScriptsComFalhas(falhas));
}

}  // namespace tarpelo
