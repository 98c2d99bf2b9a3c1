// The program update: fetch "Bravelo.zip" from the update server into the update folder under
// the executable location that the company record names, unpack it, and stage the new
// "Bravelo.exe" beside the installed one as ".tmp". Runs on the worker thread, or on the main
// thread of the switch /atualizar, which shows no box.
#include "update/ProgramUpdate.h"

#include <cstring>

#include "datamodule/DataModule.h"
#include "files/FolderFiles.h"
#include "datamodule/Settings.h"
#include "update/UpdateLogger.h"
#include "core/Ascii.h"
#include "core/Paths.h"
#include "http/IdHTTP.h"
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
String TransferFailureText(const std::exception_ptr& failure) {
    String className;
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        className = String(e.ClassName()) + L": ";
    } catch (...) {
    }
    return className + UpdateFailureText(failure);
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

}  // namespace

void BaixarArquivoUpdate(http::TIdHTTP& client, const String& linkOrigem, const String& caminhoSalvar,
                         TUpdateRecord& record, const std::atomic<bool>* cancel) {
    const String arquivo = JoinPath(caminhoSalvar, L"Bravelo.zip");
    record.Address = linkOrigem;
    win::unique_hfile vArquivo(::CreateFileW(arquivo.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!vArquivo)
        win::RaiseOSErrorAs<EFCreateError>(L"CreateFileW", ::GetLastError(),
                                           L"Não é possível criar o arquivo \"" + arquivo + L"\":");

    std::exception_ptr failure;
    try {
        http::THandleSink arquivoAberto(vArquivo.get());
        TCancellableSink destino(arquivoAberto, cancel);
        client.Get(linkOrigem, destino);
        // Closing can report a write the system held back; it belongs to the transfer.
        if (!::CloseHandle(vArquivo.release())) win::RaiseLastOSError(L"CloseHandle");
    } catch (...) {
        vArquivo.reset();
        failure = std::current_exception();
    }
    record.HttpStatus = client.ResponseCode();
    RecordDigest(arquivo, record.Bytes, record.ZipSha256);
    if (failure) {
        CheckCancel(cancel);
        EUpdateDownloadError error(L"Não foi possivel baixar o arquivo !");
        error.Cause = TransferFailureText(failure);
        throw error;
    }
}

void ExecutarAtualizacao(http::TIdHTTP& client, TUpdateRecord& record, const std::atomic<bool>* cancel) {
    CheckCancel(cancel);
    const String linkUpdate = TSettings::Load().linkUpdate;
    if (linkUpdate.empty())
        throw EUpdateError(L"O endereço de atualização (linkUpdate) não está configurado em \"" +
                           SettingsFileName() + L"\".");
    record.Address = linkUpdate;

    const String pastaUpdate = ReadExecutableLocation() + L"\\Update\\";
    BaixarArquivoUpdate(client, linkUpdate, pastaUpdate, record, cancel);
    CheckCancel(cancel);

    const String arquivo = JoinPath(pastaUpdate, L"Bravelo.zip");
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
