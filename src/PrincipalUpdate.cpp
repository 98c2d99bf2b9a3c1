// The program update: fetch "Bravelo.zip" from the update server into the update folder under
// the executable location that the company record names, unpack it, and stage the new
// "Bravelo.exe" beside the installed one as ".tmp". Runs on the worker thread.
#include "DataModule.h"
#include "Principal.h"
#include "Settings.h"
#include "core/Paths.h"
#include "http/IdHTTP.h"
#include "threads/Thread.h"
#include "vcl/Dialogs.h"
#include "win/Handles.h"
#include "win/Files.h"
#include "win/Win32Error.h"

namespace tarpelo {

namespace {

// An update that ended without staging the new executable; the message says why.
TARPELO_EXCEPTION(EUpdateError, Exception);

// The location of the installed sales application, from the first row of the company table.
// Opened afresh for each read so that the connection is held only briefly.
String ReadExecutableLocation() {
    if (!dmPrincipal || !dmPrincipal->fdEmpresa)
        throw EUpdateError(L"O módulo de dados não está disponível para ler o cadastro da empresa.");
    auto& empresa = *dmPrincipal->fdEmpresa;
    if (empresa.Active()) empresa.Close();
    empresa.Open();
    if (empresa.IsEmpty()) {
        empresa.Close();
        throw EUpdateError(
            L"Nenhuma empresa cadastrada: a tabela empresa não tem registro com o local do "
            L"executável a atualizar.");
    }
    const String location = empresa.FieldByName(L"local_executavel")->AsWideString();
    empresa.Close();
    return location;
}

[[noreturn]] void RaiseCopyError(DWORD error, const String& from, const String& to) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        throw EUpdateError(L"A nova versão não foi preparada: o arquivo \"" + to +
                           L"\" já existe, de uma atualização anterior, e foi mantido como estava.");
    throw EUpdateError(L"Não foi possível copiar \"" + from + L"\" para \"" + to + L"\": " +
                       win::SysErrorMessage(error));
}

}  // namespace

void TfrmAtualizar::efetuarUpdate() {
    const String linkUpdate = TSettings::Load().linkUpdate;
    if (linkUpdate.empty())
        throw EUpdateError(L"O endereço de atualização (linkUpdate) não está configurado em \"" +
                           SettingsFileName() + L"\".");

    const String pastaUpdate = ReadExecutableLocation() + L"\\Update\\";
    if (!dowloadArquivoUpdate(linkUpdate, pastaUpdate))
        throw EAbort(L"Não foi possivel baixar o arquivo !");  // its own box was already shown

    const String arquivo = JoinPath(pastaUpdate, L"Bravelo.zip");
    String motivo;
    if (!Descompactar(arquivo, pastaUpdate, motivo))
        throw EUpdateError(L"Não foi possível descompactar \"" + arquivo + L"\": " + motivo);

    const String executavel = pastaUpdate + L"Bravelo.exe";
    if (!win::FileExists(executavel))
        throw EUpdateError(L"O arquivo \"" + arquivo + L"\" não contém Bravelo.exe; nada foi atualizado.");

    const String preparado = ChangeFileExt(ReadExecutableLocation(), L".tmp");
    // Fail if it exists: a staged file of an earlier update is never overwritten.
    if (!::CopyFileW(executavel.c_str(), preparado.c_str(), TRUE))
        RaiseCopyError(::GetLastError(), executavel, preparado);
}

bool TfrmAtualizar::dowloadArquivoUpdate(const String& linkOrigem, const String& caminhoSalvar) {
    const String arquivo = JoinPath(caminhoSalvar, L"Bravelo.zip");
    // Outside the guarded part: a file that cannot be created is the caller's error, and no
    // request is sent for it.
    win::unique_hfile vArquivo(::CreateFileW(arquivo.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!vArquivo) {
        const DWORD error = ::GetLastError();
        throw EFCreateError(L"Não é possível criar o arquivo \"" + arquivo + L"\": " +
                            win::SysErrorMessage(error));
    }

    bool result = true;
    try {
        http::TIdHTTP* client = IdHTTP1;
        std::unique_ptr<http::TIdHTTP> own;
        if (!client) {
            own = std::make_unique<http::TIdHTTP>(nullptr);
            client = own.get();
        }
        http::THandleSink destino(vArquivo.get());
        client->Get(linkOrigem, destino);
        // Closing can report a write the system held back; it belongs to the transfer.
        if (!::CloseHandle(vArquivo.release())) win::RaiseLastOSError(L"CloseHandle");
    } catch (...) {
        vArquivo.reset();
        result = false;
    }
    if (!result) {
        // Shown on the user-interface thread; the worker waits until it is dismissed.
        threads::TThread::Synchronize(nullptr,
                                      [] { vcl::ShowMessage(L"Não foi possivel baixar o arquivo !"); });
    }
    return result;
}

}  // namespace tarpelo
