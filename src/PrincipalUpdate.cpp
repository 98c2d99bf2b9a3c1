// The program update: fetch "Bravelo.zip" from the update server into the update folder under
// the executable location that the company record names, unpack it, and stage the new
// "Bravelo.exe" beside the installed one as ".tmp". Runs on the worker thread, or on the main
// thread of the switch /atualizar, which shows no box.
#include "PrincipalUpdate.h"

#include "DataModule.h"
#include "FolderFiles.h"
#include "Principal.h"
#include "Settings.h"
#include "UpdateLogger.h"
#include "core/Paths.h"
#include "http/IdHTTP.h"
#include "threads/Thread.h"
#include "vcl/Dialogs.h"
#include "win/FileHash.h"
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

// The size and digest of a file the update wrote, for its log; left as they were when the
// file cannot be read.
void RecordDigest(const String& path, uint64_t& size, std::string& sha256) {
    try {
        const win::TFileDigest digest = win::HashFile(path);
        size = digest.Size;
        sha256 = digest.Sha256;
    } catch (const Exception&) {
    }
}

// Fetches Bravelo.zip into caminhoSalvar with client (its own when null). A file that cannot
// be created is the caller's error (EFCreateError) and no request is sent for it; a failed
// transfer raises EUpdateDownloadError.
void BaixarArquivoUpdate(http::TIdHTTP* client, const String& linkOrigem, const String& caminhoSalvar,
                         TUpdateRecord& record) {
    const String arquivo = JoinPath(caminhoSalvar, L"Bravelo.zip");
    record.Address = linkOrigem;
    win::unique_hfile vArquivo(::CreateFileW(arquivo.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!vArquivo) {
        const DWORD error = ::GetLastError();
        throw EFCreateError(L"Não é possível criar o arquivo \"" + arquivo + L"\": " +
                            win::SysErrorMessage(error));
    }

    std::unique_ptr<http::TIdHTTP> own;
    std::exception_ptr failure;
    try {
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
        failure = std::current_exception();
    }
    record.HttpStatus = client ? client->ResponseCode() : 0;
    RecordDigest(arquivo, record.Bytes, record.ZipSha256);
    if (failure) {
        EUpdateDownloadError error(L"Não foi possivel baixar o arquivo !");
        error.Cause = UpdateFailureText(failure);
        throw error;
    }
}

// Shown on the user-interface thread; the worker waits until it is dismissed.
void MostrarFalhaDoDownload() {
    threads::TThread::Synchronize(nullptr, [] { vcl::ShowMessage(L"Não foi possivel baixar o arquivo !"); });
}

}  // namespace

void ExecutarAtualizacao(http::TIdHTTP* client, TUpdateRecord& record) {
    const String linkUpdate = TSettings::Load().linkUpdate;
    if (linkUpdate.empty())
        throw EUpdateError(L"O endereço de atualização (linkUpdate) não está configurado em \"" +
                           SettingsFileName() + L"\".");
    record.Address = linkUpdate;

    const String pastaUpdate = ReadExecutableLocation() + L"\\Update\\";
    BaixarArquivoUpdate(client, linkUpdate, pastaUpdate, record);

    const String arquivo = JoinPath(pastaUpdate, L"Bravelo.zip");
    String motivo;
    if (!UnpackArchive(arquivo, pastaUpdate, motivo))
        throw EUpdateError(L"Não foi possível descompactar \"" + arquivo + L"\": " + motivo);

    const String executavel = pastaUpdate + L"Bravelo.exe";
    if (!win::FileExists(executavel))
        throw EUpdateError(L"O arquivo \"" + arquivo + L"\" não contém Bravelo.exe; nada foi atualizado.");

    const String preparado = ChangeFileExt(ReadExecutableLocation(), L".tmp");
    // Fail if it exists: a staged file of an earlier update is never overwritten.
    if (!::CopyFileW(executavel.c_str(), preparado.c_str(), TRUE))
        RaiseCopyError(::GetLastError(), executavel, preparado);
    uint64_t size = 0;
    RecordDigest(preparado, size, record.StagedSha256);
    record.StagedPath = preparado;
}

void TfrmAtualizar::efetuarUpdate() {
    TUpdateLogger logger(false);
    TUpdateRecord record;
    try {
        ExecutarAtualizacao(IdHTTP1, record);
    } catch (const EUpdateDownloadError&) {
        logger.Finish(record, std::current_exception());
        MostrarFalhaDoDownload();
        throw EAbort(L"Não foi possivel baixar o arquivo !");  // its own box was already shown
    } catch (...) {
        logger.Finish(record, std::current_exception());
        throw;
    }
    logger.Finish(record, nullptr);
}

bool TfrmAtualizar::dowloadArquivoUpdate(const String& linkOrigem, const String& caminhoSalvar) {
    TUpdateRecord record;
    try {
        BaixarArquivoUpdate(IdHTTP1, linkOrigem, caminhoSalvar, record);
        return true;
    } catch (const EUpdateDownloadError&) {
        MostrarFalhaDoDownload();
        return false;
    }
}

}  // namespace tarpelo
