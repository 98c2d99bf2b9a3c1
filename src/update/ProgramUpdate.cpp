// The program update: fetch "Bravelo.zip" from the update server into the update folder under
// the executable location that the company record names, unpack it, and stage the new
// "Bravelo.exe" beside the installed one as ".tmp". Runs on the worker thread, or on the main
// thread of the switch /atualizar, which shows no box.
#include "update/ProgramUpdate.h"

#include <algorithm>
#include <cstring>

#include "datamodule/DataModule.h"
#include "files/FolderFiles.h"
#include "datamodule/Settings.h"
#include "update/UpdateLogger.h"
#include "core/Ascii.h"
#include "core/Paths.h"
#include "http/HttpErrors.h"
#include "http/IdHTTP.h"
#include "files/ArchiveSignature.h"
#include "sign/FileSignature.h"
#include "win/FileHash.h"
#include "win/Handles.h"
#include "win/Files.h"
#include "win/Win32Error.h"
#include "zip/ZipFile.h"
#include "zip/ZipNames.h"

namespace tarpelo {

namespace {

// An update that ended without staging the new executable; the message says why.
TARPELO_EXCEPTION(EUpdateError, Exception);

constexpr wchar_t kExecutavel[] = L"Bravelo.exe";

// The location of the installed sales application, from the first row of the company table.
// Opened afresh for each read so that the connection is held only briefly.
String ReadExecutableLocation() {
    if (!dmPrincipal || !dmPrincipal->fdEmpresa)
        throw EUpdateError(L"O módulo de dados não está disponível para ler o cadastro da empresa.");
    auto& empresa = *dmPrincipal->fdEmpresa;
    if (empresa.Active()) empresa.Close();
    try {
        empresa.Open();
    } catch (const db::EDatabaseError& e) {
        // The query's own text names a component the user never sees.
        EUpdateError error(L"O cadastro da empresa não pôde ser lido: a tabela empresa deste banco não tem as "
                           L"colunas que o programa espera. O local do executável a atualizar (coluna "
                           L"local_executavel) fica nessa tabela.");
        error.Cause = e.Message();
        throw error;
    }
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

// What local_executavel means, as the update uses it: the folder it downloads into is the
// value followed by "\Update\", and the new executable is staged as the value with the
// extension ".tmp". Said in full whenever the value does not fit.
String LocationRule(const String& location) {
    return L"O campo local_executavel da tabela empresa vale \"" + location +
           L"\". A atualização baixa na pasta <local_executavel>\\Update\\ e prepara o novo executável como "
           L"<local_executavel> com a extensão .tmp: para o Bravelo em C:\\Bravelo\\Bravelo.exe, use "
           L"C:\\Bravelo\\Bravelo e crie a pasta C:\\Bravelo\\Bravelo\\Update.";
}

// Checked before anything is downloaded: the update folder must exist (the archive could not
// be created, the same error the transfer would raise), and no staged file of an earlier
// update may be waiting (it is never overwritten).
void CheckLocation(const String& location, const String& pastaUpdate, const String& preparado) {
    if (!win::DirectoryExists(pastaUpdate))
        throw EFCreateError(L"Não é possível criar o arquivo \"" + JoinPath(pastaUpdate, L"Bravelo.zip") +
                            L"\": a pasta de atualização \"" + pastaUpdate + L"\" não existe; nada foi baixado. " +
                            LocationRule(location));
    if (win::FileExists(preparado) || win::DirectoryExists(preparado))
        throw EUpdateError(L"A nova versão não foi preparada: o arquivo \"" + preparado +
                           L"\" já existe, de uma atualização anterior, e foi mantido como estava; nada foi baixado.");
}

[[noreturn]] void RaiseCopyError(DWORD error, const String& from, const String& to) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        throw EUpdateError(L"A nova versão não foi preparada: o arquivo \"" + to +
                           L"\" já existe, de uma atualização anterior, e foi mantido como estava.");
    win::RaiseOSErrorAs<EUpdateError>(L"CopyFileW", error, L"Não foi possível copiar \"" + from + L"\" para \"" + to + L"\":");
}

// Whether the archive itself has an entry that unpacks to the update folder's Bravelo.exe.
// Asked of the archive, not of the folder: the unpacked files of earlier updates stay there.
bool ArchiveHoldsExecutable(const String& arquivo) {
    zip::TZipFile zip;
    zip.Open(arquivo, zip::TZipMode::zmRead);
    for (int i = 0; i < zip.FileCount(); ++i) {
        // The names were checked by the unpacking that just succeeded.
        const zip::EntryTarget target = zip::TargetOf(zip.FileName(i));
        if (!target.isFolder && EqualsIgnoreCaseAscii(target.path, kExecutavel)) return true;
    }
    return false;
}

// Reads exactly size bytes at offset; false when the file is shorter.
bool ReadAt(HANDLE file, uint32_t offset, void* into, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    DWORD got = 0;
    return ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ::ReadFile(file, into, size, &got, nullptr) &&
           got == size;
}

// A Windows executable starts with the MS-DOS header ("MZ"), whose field at 0x3C gives the
// offset of the PE signature ("PE\0\0"), followed by the 20-byte COFF file header. An HTML
// error page saved under the executable's name has none of that.
bool IsWindowsExecutable(const String& path) {
    constexpr uint32_t kPeOffsetAt = 0x3C;
    constexpr DWORD kFileHeaderSize = 20;
    win::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        win::RaiseOSErrorAs<EUpdateError>(L"CreateFileW", ::GetLastError(),
                                          L"Não foi possível ler \"" + path + L"\":");
    char magic[2];
    uint32_t peOffset = 0;
    char signature[4 + kFileHeaderSize];
    return ReadAt(file.get(), 0, magic, sizeof(magic)) && std::memcmp(magic, "MZ", 2) == 0 &&
           ReadAt(file.get(), kPeOffsetAt, &peOffset, sizeof(peOffset)) &&
           ReadAt(file.get(), peOffset, signature, sizeof(signature)) && std::memcmp(signature, "PE\0\0", 4) == 0;
}

// What ended a failed transfer, for the log: the error's class names the layer that gave up
// (HTTP status, TLS, time-out), then its message and cause.
String TransferFailureDetail(const std::exception_ptr& failure) {
    String detail = MessageOf(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        detail = String(e.ClassName()) + L": " + detail;
        if (!e.Cause.empty() && detail.find(e.Cause) == String::npos) detail = WithFullStop(detail) + L" (" + e.Cause + L")";
    } catch (...) {
    }
    return detail;
}

// The same in the user's words: the client's own messages are Portuguese, except an HTTP
// status, which is only the server's status line.
String TransferFailureReason(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const http::EIdHTTPProtocolException& e) {
        String reason = L"o servidor respondeu " + e.Message().substr(std::min(e.Message().find(L' ') + 1, e.Message().size()));
        if (e.ErrorCode == 404 || e.ErrorCode == 410)
            reason += L": o arquivo não está nesse endereço; confira linkUpdate na seção [Atualizacao] de Tarpelo.ini";
        else if (e.ErrorCode == 401 || e.ErrorCode == 403)
            reason += L": o servidor não permitiu baixar o arquivo";
        else if (e.ErrorCode >= 500)
            reason += L": erro no servidor de atualização; tente mais tarde";
        return reason;
    } catch (...) {
    }
    return MessageOf(failure);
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

// Stops the update once *cancel is true.
void CheckCancel(const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) throw EAbort(L"Atualização cancelada; nada foi atualizado.");
}

// Passes the body on, stopping the transfer at the next piece once *cancel is true.
class TCancellableSink : public http::TBodySink {
public:
    TCancellableSink(http::TBodySink& inner, const std::atomic<bool>* cancel) : inner_(inner), cancel_(cancel) {}
    void Write(const char* data, size_t size) override {
        CheckCancel(cancel_);
        inner_.Write(data, size);
    }

private:
    http::TBodySink& inner_;
    const std::atomic<bool>* cancel_;
};

// What a transfer into a file left: the bytes received and their digest, and the error it
// ended with (none when complete).
struct TTransfer {
    uint64_t Bytes = 0;
    std::string Sha256;
    std::exception_ptr Failure;
};

[[noreturn]] void RaiseCreateError(const String& arquivo, DWORD error) {
    win::RaiseOSErrorAs<EFCreateError>(L"CreateFileW", error, L"Não é possível criar o arquivo \"" + arquivo + L"\":");
}

// Fetches url into destino through a temporary name beside it, which becomes destino only once
// the transfer is complete, so a transfer cut short never leaves a partial file under that
// name (and an earlier complete one stays as it was). A file that cannot be created, or a
// destino another program holds, is raised as EFCreateError before any request is sent.
TTransfer BaixarParaArquivo(http::TIdHTTP& client, const String& url, const String& destino,
                             const std::atomic<bool>* cancel) {
    if (win::FileExists(destino)) {
        // Another transfer or program holding it would make the final rename fail after the
        // whole download.
        win::unique_hfile probe(::CreateFileW(destino.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!probe) RaiseCreateError(destino, ::GetLastError());
    }
    const String parcial = destino + L".parcial";
    win::unique_hfile vArquivo(::CreateFileW(parcial.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!vArquivo) RaiseCreateError(destino, ::GetLastError());  // the name the user knows

    TTransfer transfer;
    try {
        http::THandleSink arquivoAberto(vArquivo.get());
        TCancellableSink sink(arquivoAberto, cancel);
        client.Get(url, sink);
        // Closing can report a write the system held back; it belongs to the transfer.
        if (!::CloseHandle(vArquivo.release())) win::RaiseLastOSError(L"CloseHandle");
    } catch (...) {
        vArquivo.reset();
        transfer.Failure = std::current_exception();
    }
    // The digest names what was received whole; of a transfer cut short only the size counts.
    std::string digest;
    RecordDigest(parcial, transfer.Bytes, digest);
    if (!transfer.Failure) transfer.Sha256 = std::move(digest);
    if (!transfer.Failure &&
        !::MoveFileExW(parcial.c_str(), destino.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        try {
            win::RaiseLastOSError(L"MoveFileExW");
        } catch (...) {
            transfer.Failure = std::current_exception();
        }
    }
    if (transfer.Failure) ::DeleteFileW(parcial.c_str());
    return transfer;
}

}  // namespace

void BaixarArquivoUpdate(http::TIdHTTP& client, const String& linkOrigem, const String& caminhoSalvar,
                         TUpdateRecord& record, const std::atomic<bool>* cancel) {
    record.Address = linkOrigem;
    const TTransfer transfer =
        BaixarParaArquivo(client, linkOrigem, JoinPath(caminhoSalvar, L"Bravelo.zip"), cancel);
    record.HttpStatus = client.ResponseCode();
    record.Bytes = transfer.Bytes;
    record.ZipSha256 = transfer.Sha256;
    if (transfer.Failure) {
        CheckCancel(cancel);
        EUpdateDownloadError error(L"Não foi possivel baixar o arquivo !");
        error.Reason = TransferFailureReason(transfer.Failure);
        error.Cause = TransferFailureDetail(transfer.Failure);
        throw error;
    }
}

namespace {

// With the publisher's key configured, fetches "<linkUpdate>.minisig" beside the archive and
// checks the archive with it; a signature that cannot be fetched is a missing one. Raises
// when the signature is refused, before anything is unpacked.
void VerificarAssinaturaDoUpdate(http::TIdHTTP& client, const String& linkUpdate, const String& arquivo,
                                 const std::optional<sign::TPublicKey>& chave, TUpdateRecord& record,
                                 const std::atomic<bool>* cancel) {
    const String assinatura = sign::SignatureFileOf(arquivo);
    if (!chave) {
        record.Signature = CheckArchiveSignature(arquivo, assinatura, chave);
        return;
    }
    const TTransfer transfer = BaixarParaArquivo(client, sign::SignatureFileOf(linkUpdate), assinatura, cancel);
    if (transfer.Failure) {
        CheckCancel(cancel);
        // A signature file of an earlier update must not stand in for this one's.
        ::DeleteFileW(assinatura.c_str());
        record.Signature.Reached = record.Signature.Checked = true;
        record.Signature.Status = sign::TSignatureStatus::Missing;
        record.Signature.Reason = L"não foi possível baixar \"" + sign::SignatureFileOf(linkUpdate) +
                                  L"\": " + TransferFailureReason(transfer.Failure);
    } else {
        record.Signature = CheckArchiveSignature(arquivo, assinatura, chave);
    }
    if (record.Signature.Refused()) throw EUpdateError(SignatureRefusalText(L"Bravelo.zip", record.Signature));
}

}  // namespace

void ExecutarAtualizacao(http::TIdHTTP& client, TUpdateRecord& record, const std::atomic<bool>* cancel) {
    CheckCancel(cancel);
    const TSettings settings = TSettings::Load();
    const String linkUpdate = settings.linkUpdate;
    if (linkUpdate.empty())
        throw EUpdateError(L"O endereço de atualização (linkUpdate) não está configurado em \"" +
                           SettingsFileName() + L"\".");
    record.Address = linkUpdate;

    const String location = ReadExecutableLocation();
    const String pastaUpdate = location + L"\\Update\\";
    CheckLocation(location, pastaUpdate, ChangeFileExt(location, L".tmp"));
    BaixarArquivoUpdate(client, linkUpdate, pastaUpdate, record, cancel);
    CheckCancel(cancel);

    const String arquivo = JoinPath(pastaUpdate, L"Bravelo.zip");
    VerificarAssinaturaDoUpdate(client, linkUpdate, arquivo, settings.UpdatePublicKey, record, cancel);
    CheckCancel(cancel);
    String motivo;
    if (!UnpackArchive(arquivo, pastaUpdate, motivo, cancel)) {
        CheckCancel(cancel);
        throw EUpdateError(L"Não foi possível descompactar \"" + arquivo + L"\": " + motivo);
    }

    if (!ArchiveHoldsExecutable(arquivo))
        throw EUpdateError(L"O arquivo \"" + arquivo + L"\" não contém Bravelo.exe; nada foi atualizado.");
    const String executavel = pastaUpdate + kExecutavel;
    if (!IsWindowsExecutable(executavel))
        throw EUpdateError(L"O Bravelo.exe contido em \"" + arquivo +
                           L"\" não é um executável do Windows; nada foi atualizado.");

    CheckCancel(cancel);
    const String preparado = ChangeFileExt(ReadExecutableLocation(), L".tmp");
    // Fail if it exists: a staged file of an earlier update is never overwritten.
    if (!::CopyFileW(executavel.c_str(), preparado.c_str(), TRUE))
        RaiseCopyError(::GetLastError(), executavel, preparado);
    uint64_t size = 0;
    RecordDigest(preparado, size, record.StagedSha256);
    record.StagedPath = preparado;
}

}  // namespace tarpelo
