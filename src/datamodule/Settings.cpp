#include "datamodule/Settings.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/Ascii.h"
#include "core/IniText.h"
#include "core/Paths.h"
#include "db/ConnectKeys.h"
#include "db/ScriptDecoder.h"
#include "win/Files.h"
#include "win/Handles.h"
#include "win/Win32Error.h"

namespace tarpelo {

namespace {

constexpr const wchar_t* kConnection = L"Conexao";
constexpr const wchar_t* kUpdate = L"Atualizacao";
constexpr const wchar_t* kRun = L"Execucao";
constexpr const wchar_t* kPublicKey = L"ChavePublica";
constexpr const wchar_t* kBackup = L"Backup";
constexpr const wchar_t* kPlainPassword = L"Password";
constexpr const wchar_t* kProtectedPassword = L"PasswordProtected";
// Ties the protected value to this use, so another program's DPAPI blob is not taken for ours.
constexpr char kEntropy[] = "Tarpelo.ini [Conexao] PasswordProtected";

// A key that is not there reads as this, which no INI value can hold.
constexpr const wchar_t* kMissing = L"\x01missing\x01";

void Wipe(String& text) {
    if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";
// Far more than any settings file holds; a larger file is left to the profile functions.
constexpr DWORD kMaxUtf8File = 1024 * 1024;

// The file's bytes, when it can be read whole.
std::optional<std::string> ReadFileBytes(const String& path) {
    win::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxUtf8File) return std::nullopt;
    std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!bytes.empty() && (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
                           got != bytes.size()))
        return std::nullopt;
    return bytes;
}

enum class TSettingsEncoding { Utf8, Utf8Marked, Ansi };

// The settings file's text and how it is encoded; nothing for a file in UTF-16, which the
// profile functions read and write as it is, or one that cannot be read.
struct TSettingsText {
    String text;
    TSettingsEncoding encoding = TSettingsEncoding::Ansi;
};

// A file saved as UTF-8 is read as such, which the profile functions would read in the ANSI
// code page: with its mark, or without one when it is valid UTF-8 with at least one character
// beyond ASCII (the rule scripts are read by).
std::optional<TSettingsText> ReadSettingsText(const String& ini) {
    const std::optional<std::string> bytes = ReadFileBytes(ini);
    if (!bytes || bytes->compare(0, 2, "\xFF\xFE") == 0 || bytes->compare(0, 2, "\xFE\xFF") == 0) return std::nullopt;
    if (bytes->compare(0, 3, kUtf8Mark) == 0)
        return TSettingsText{Utf8ToUtf16(bytes->substr(3)), TSettingsEncoding::Utf8Marked};
    db::TUtf8Detector detector;
    detector.Feed(bytes->data(), bytes->size());
    if (detector.IsUtf8()) return TSettingsText{Utf8ToUtf16(*bytes), TSettingsEncoding::Utf8};
    String text;
    if (!bytes->empty()) {
        const int size = static_cast<int>(bytes->size());
        text.resize(static_cast<size_t>(::MultiByteToWideChar(CP_ACP, 0, bytes->data(), size, nullptr, 0)));
        ::MultiByteToWideChar(CP_ACP, 0, bytes->data(), size, text.data(), static_cast<int>(text.size()));
    }
    return TSettingsText{std::move(text), TSettingsEncoding::Ansi};
}

bool IsUtf8(const std::optional<TSettingsText>& text) {
    return text && text->encoding != TSettingsEncoding::Ansi;
}

// The text in the file's encoding; nothing when the ANSI code page cannot hold it all.
std::optional<std::string> EncodeSettingsText(const String& text, TSettingsEncoding encoding) {
    if (encoding == TSettingsEncoding::Utf8) return Utf16ToUtf8(text);
    if (encoding == TSettingsEncoding::Utf8Marked) return std::string(kUtf8Mark) + Utf16ToUtf8(text);
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    BOOL lossy = FALSE;
    std::string bytes(static_cast<size_t>(
                          ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr)),
                      '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), size, bytes.data(), static_cast<int>(bytes.size()),
                          nullptr, &lossy);
    if (lossy) return std::nullopt;
    return bytes;
}

String ReadKey(const String& ini, const wchar_t* section, const wchar_t* key, const String& fallback) {
    const std::optional<TSettingsText> file = ReadSettingsText(ini);
    if (IsUtf8(file)) return IniValue(file->text, section, key).value_or(fallback);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        const DWORD n = ::GetPrivateProfileStringW(section, key, kMissing, buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), ini.c_str());
        if (n + 2 < buffer.size()) {
            String value(buffer.data(), n);
            ::SecureZeroMemory(buffer.data(), buffer.size() * sizeof(wchar_t));
            return value == kMissing ? fallback : value;
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

String Base64Encode(const BYTE* data, size_t size) {
    String out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t b = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                           (i + 2 < size ? uint32_t{data[i + 2]} : 0);
        out += static_cast<wchar_t>(kBase64[(b >> 18) & 63]);
        out += static_cast<wchar_t>(kBase64[(b >> 12) & 63]);
        out += i + 1 < size ? static_cast<wchar_t>(kBase64[(b >> 6) & 63]) : L'=';
        out += i + 2 < size ? static_cast<wchar_t>(kBase64[b & 63]) : L'=';
    }
    return out;
}

bool Base64Decode(const String& text, std::vector<BYTE>& out) {
    uint32_t bits = 0;
    int count = 0;
    for (wchar_t c : text) {
        if (c == L'=') break;
        const char* at = c < 128 ? std::strchr(kBase64, static_cast<char>(c)) : nullptr;
        if (!at || c == 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(at - kBase64);
        if (++count == 4) {
            out.push_back(static_cast<BYTE>(bits >> 16));
            out.push_back(static_cast<BYTE>(bits >> 8));
            out.push_back(static_cast<BYTE>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 1) return false;
    if (count >= 2) out.push_back(static_cast<BYTE>(bits >> (count == 2 ? 4 : 10)));
    if (count == 3) out.push_back(static_cast<BYTE>(bits >> 2));
    return true;
}

struct LocalBlob {
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (blob.pbData) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
};

DATA_BLOB EntropyBlob() {
    return DATA_BLOB{static_cast<DWORD>(sizeof kEntropy - 1), reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
}

// The password protected for this machine, as base64; empty when DPAPI refuses.
String ProtectPassword(const String& password) {
    DATA_BLOB plain{static_cast<DWORD>(password.size() * sizeof(wchar_t)),
                    reinterpret_cast<BYTE*>(const_cast<wchar_t*>(password.data()))};
    DATA_BLOB entropy = EntropyBlob();
    LocalBlob sealed;
    if (!::CryptProtectData(&plain, L"Tarpelo", &entropy, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &sealed.blob))
        return String();
    return Base64Encode(sealed.blob.pbData, sealed.blob.cbData);
}

String UnprotectPassword(const String& ini, const String& base64) {
    std::vector<BYTE> bytes;
    DATA_BLOB entropy = EntropyBlob();
    LocalBlob plain;
    if (Base64Decode(base64, bytes)) {
        DATA_BLOB sealed{static_cast<DWORD>(bytes.size()), bytes.data()};
        if (::CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain.blob) &&
            plain.blob.cbData % sizeof(wchar_t) == 0) {
            return String(reinterpret_cast<const wchar_t*>(plain.blob.pbData), plain.blob.cbData / sizeof(wchar_t));
        }
    }
    throw ESettingsError(L"A senha protegida em \"" + ExtractFileName(ini) +
                         L"\" não pode ser lida neste computador. Grave a senha novamente na chave " +
                         kPlainPassword + L" da seção [" + kConnection + L"].");
}

// A key's value that the program cannot use, named with what would be accepted.
[[noreturn]] void ThrowBadValue(const String& ini, const wchar_t* section, const wchar_t* key, const String& value,
                                const String& accepted) {
    throw ESettingsError(L"A chave " + String(key) + L" da seção [" + section + L"] de \"" + ExtractFileName(ini) +
                         L"\" tem o valor \"" + value + L"\", que não é aceito. " + accepted);
}
[[noreturn]] void ThrowBadValue(const String& ini, const wchar_t* key, const String& value, const String& accepted) {
    ThrowBadValue(ini, kConnection, key, value, accepted);
}

int ReadPort(const String& ini) {
    const String text = ReadKey(ini, kConnection, L"Port", String());
    if (text.empty()) return 0;
    if (const auto port = db::ParsePort(text)) return *port;
    ThrowBadValue(ini, L"Port", text, L"Use um número de 1 a 65535, ou retire a chave para usar a porta padrão.");
}

String ReadSslMode(const String& ini) {
    const String text = ReadKey(ini, kConnection, L"SSLMode", String());
    if (text.empty()) return text;
    if (const auto mode = db::ParseSslMode(text)) return *mode;
    ThrowBadValue(ini, L"SSLMode", text, L"Valores aceitos: " + db::SslModeList() + L".");
}

bool IsAscii(const String& text) {
    for (wchar_t c : text)
        if (c >= 0x80) return false;
    return true;
}

// "C:\x" and "\\server\share" stand on their own; anything else hangs off the folder.
bool IsFullPath(const String& path) {
    const auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == L':' && slash(path[2])) return true;
    return path.size() >= 2 && slash(path[0]) && slash(path[1]);
}

String FullPathName(const String& path) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0) return path;
        if (n < buffer.size()) return String(buffer.data(), n);
        buffer.assign(n + 1, L'\0');
    }
}

// The client library opens the certificate through the ANSI file functions, so a path
// with other characters goes by its short (8.3) name, which is plain ASCII.
String AsciiPathOf(const String& path) {
    if (IsAscii(path)) return path;
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetShortPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return String();
        if (n < buffer.size()) {
            String shortPath(buffer.data(), n);
            return IsAscii(shortPath) ? shortPath : String();
        }
        buffer.assign(n + 1, L'\0');
    }
}

String ReadRootCertificate(const String& ini) {
    const String text = ReadKey(ini, kConnection, L"SSLRootCert", String());
    if (text.empty()) return text;
    const String path = FullPathName(IsFullPath(text) ? text : JoinPath(ExtractFilePath(ini), text));
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw ESettingsError(L"O arquivo \"" + path + L"\", indicado na chave SSLRootCert da seção [" + kConnection +
                             L"] de \"" + ExtractFileName(ini) + L"\", não existe.");
    const String ascii = AsciiPathOf(path);
    if (ascii.empty())
        throw ESettingsError(L"O caminho \"" + path + L"\", indicado na chave SSLRootCert da seção [" + kConnection +
                             L"] de \"" + ExtractFileName(ini) +
                             L"\", tem caracteres que a biblioteca do PostgreSQL não aceita. Copie o certificado "
                             L"para uma pasta cujo caminho não tenha acentos.");
    return ascii;
}

// A password typed into the file is used as it is; it is protected only once a connection
// with it succeeded (TSettings::ProtectClearPassword).
String ReadPassword(const String& ini, bool& inClear) {
    String plain = ReadKey(ini, kConnection, kPlainPassword, kMissing);
    inClear = plain != kMissing;
    if (inClear) return plain;
    const String sealed = ReadKey(ini, kConnection, kProtectedPassword, String());
    return sealed.empty() ? String() : UnprotectPassword(ini, sealed);
}

// Writes bytes over the settings file, through a temporary file in its folder, so the file is
// never left half written. Without replace, an existing file is kept and the call fails. The
// system's error code when it cannot (0: written).
DWORD ReplaceSettingsFile(const String& ini, const std::string& bytes, bool replace = true) {
    const String temp = ini + L"." + IntToStr(static_cast<long long>(::GetCurrentProcessId())) + L".tmp";
    {
        win::unique_hfile file(
            ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return ::GetLastError();
        DWORD written = 0;
        const bool ok = ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                        written == bytes.size() && ::CloseHandle(file.release());
        if (!ok) {
            const DWORD error = ::GetLastError();
            file.reset();
            ::DeleteFileW(temp.c_str());
            return error ? error : ERROR_WRITE_FAULT;
        }
    }
    // Windows refuses to replace a read-only file; said here so that it holds wherever the
    // system would not refuse (Wine run by root), as the technician who set it meant.
    const DWORD attributes = ::GetFileAttributesW(ini.c_str());
    DWORD error = ERROR_ACCESS_DENIED;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        ::DeleteFileW(temp.c_str());
        return error;
    }
    const DWORD how = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (::MoveFileExW(temp.c_str(), ini.c_str(), how)) return 0;
    error = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return error;
}

String NotProtectedText(const String& ini, DWORD error) {
    return L"A senha continua em texto claro em \"" + ini + L"\": o arquivo não pôde ser regravado (" +
           win::SysErrorMessage(error) + L"). Libere a gravação do arquivo (tire o atributo somente leitura) para "
           L"que o programa a proteja na próxima abertura.";
}

// The publisher's key: the second line of minisign's .pub file.
std::optional<sign::TPublicKey> ReadPublicKey(const String& ini, const wchar_t* section) {
    const String text = ReadKey(ini, section, kPublicKey, String());
    if (text.empty()) return std::nullopt;
    sign::TPublicKey key;
    String reason;
    if (sign::ParsePublicKey(Utf16ToUtf8(text), key, reason)) return key;
    throw ESettingsError(L"A chave " + String(kPublicKey) + L" da seção [" + section + L"] de \"" +
                         ExtractFileName(ini) + L"\" não é uma chave pública do minisign: " + reason +
                         L". Copie a segunda linha do arquivo .pub do publicador (minisign -G), ou retire a chave "
                         L"para não verificar assinaturas.");
}

}  // namespace

std::optional<sign::TPublicKey> ReadSqlPublicKey() { return ReadPublicKey(SettingsFileName(), kRun); }

String SettingsFileName() { return ChangeFileExt(win::ExeFileName(), L".ini"); }

TSettings TSettings::Load() { return Load(SettingsFileName()); }

String ReadLinkUpdate() { return ReadLinkUpdate(SettingsFileName()); }

String ReadLinkUpdate(const String& ini) { return ReadKey(ini, kUpdate, L"linkUpdate", String()); }

TBackupSettings ReadBackupSettings() { return ReadBackupSettings(SettingsFileName()); }

namespace {

// A 0-or-1 key; a missing one is its default.
bool ReadSwitch(const String& ini, const wchar_t* section, const wchar_t* key, bool fallback, const String& accepted) {
    const String text = ReadKey(ini, section, key, fallback ? L"1" : L"0");
    if (text != L"0" && text != L"1") ThrowBadValue(ini, section, key, text, accepted);
    return text == L"1";
}

}  // namespace

TRunSettings ReadRunSettings() { return ReadRunSettings(SettingsFileName()); }

TRunSettings ReadRunSettings(const String& ini) {
    TRunSettings r;
    r.History = ReadSwitch(ini, kRun, L"Historico", r.History,
                           L"Use 1 para guardar no banco o histórico das execuções, ou 0 para não guardar.");
    r.RepeatApplied = ReadSwitch(ini, kRun, L"RepetirAplicados", r.RepeatApplied,
                                 L"Use 1 para executar todos os scripts a cada execução, ou 0 para pular os que já "
                                 L"foram executados sem falhas neste banco com o mesmo conteúdo.");
    r.OnlyFromArchive = ReadSwitch(ini, kRun, L"SomenteDoArquivo", r.OnlyFromArchive,
                                   L"Use 0 para executar todos os scripts de Update\\SQL, ou 1 para executar só os "
                                   L"que estão no SQL.zip atual.");
    return r;
}

TBackupSettings ReadBackupSettings(const String& ini) {
    TBackupSettings b;
    b.Active = ReadSwitch(ini, kBackup, L"Ativo", true,
                          L"Use 1 para salvar uma cópia do banco antes de cada execução, ou 0 para não salvar.");
    const String keep = ReadKey(ini, kBackup, L"Manter", L"3");
    // Four digits at most: more copies than that is a typing error, not a plan.
    bool digits = !keep.empty() && keep.size() <= 4;
    for (wchar_t c : keep) digits = digits && IsAsciiDigit(c);
    b.Keep = digits ? std::stoi(keep) : 0;
    if (b.Keep < 1)
        ThrowBadValue(ini, kBackup, L"Manter", keep, L"Use um número de 1 a 9999: quantas cópias mais novas são mantidas.");
    const String folder = ReadKey(ini, kBackup, L"Pasta", String());
    if (folder.find_first_of(L"<>\"|?*") != String::npos)
        ThrowBadValue(ini, kBackup, L"Pasta", folder,
                      L"Informe uma pasta (relativa à pasta do programa, ou completa), ou retire a chave para usar "
                      L"Update\\Backup.");
    b.Folder = FullPathName(BackupFolderOf(folder, ExtractFilePath(ini)));
    const String wait = ReadKey(ini, kBackup, L"EsperaBloqueio", L"60");
    bool waitDigits = !wait.empty() && wait.size() <= 4;
    for (wchar_t c : wait) waitDigits = waitDigits && IsAsciiDigit(c);
    b.LockWaitSeconds = waitDigits ? std::stoi(wait) : 0;
    if (b.LockWaitSeconds < 1)
        ThrowBadValue(ini, kBackup, L"EsperaBloqueio", wait,
                      L"Use um número de 1 a 9999: quantos segundos a cópia e a restauração esperam por uma tabela "
                      L"que outro programa mantém bloqueada.");
    return b;
}

db::TFDConnectionParams TSettings::ConnectionParams() const {
    db::TFDConnectionParams params;
    params.Server = Server;
    params.Database = Database;
    params.User_Name = User_Name;
    params.Password = Password;
    params.Port = Port;
    params.SSLMode = SSLMode;
    params.SSLRootCert = SSLRootCert;
    return params;
}

String TSettings::ProtectClearPassword() const {
    if (!PasswordInClear || IniPath.empty()) return String();
    String sealed = ProtectPassword(Password);
    if (sealed.empty()) {
        const DWORD error = ::GetLastError();
        return L"A senha continua em texto claro em \"" + IniPath + L"\": o sistema não a protegeu (" +
               win::SysErrorMessage(error) + L").";
    }
    // Edited in place, every other line kept as it was, in the file's own encoding.
    if (std::optional<TSettingsText> file = ReadSettingsText(IniPath)) {
        std::optional<String> edited =
            IniWithKeyReplaced(file->text, kConnection, kPlainPassword, kProtectedPassword, sealed);
        std::optional<std::string> bytes = edited ? EncodeSettingsText(*edited, file->encoding) : std::nullopt;
        Wipe(file->text);
        if (edited) Wipe(*edited);
        if (bytes) {
            const DWORD error = ReplaceSettingsFile(IniPath, *bytes);
            ::SecureZeroMemory(bytes->data(), bytes->size());
            return error ? NotProtectedText(IniPath, error) : String();
        }
        if (!edited) return String();  // no clear line to replace
        // Text the ANSI code page cannot hold again: the profile functions write it.
    }
    // The clear text is removed only once the protected form is stored.
    const DWORD attributes = ::GetFileAttributesW(IniPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return NotProtectedText(IniPath, ERROR_ACCESS_DENIED);
    if (!::WritePrivateProfileStringW(kConnection, kProtectedPassword, sealed.c_str(), IniPath.c_str()) ||
        !::WritePrivateProfileStringW(kConnection, kPlainPassword, nullptr, IniPath.c_str()))
        return NotProtectedText(IniPath, ::GetLastError());
    return String();
}

TCreateResult CreateSettingsFile(const String& ini, const db::TFDConnectionParams& params) {
    if (::GetFileAttributesW(ini.c_str()) != INVALID_FILE_ATTRIBUTES) return TCreateResult::AlreadyThere;
    String text = L"; Criado pelo instalador. A senha é trocada pela forma protegida (PasswordProtected)\r\n"
                  L"; na primeira conexão bem-sucedida.\r\n[Conexao]\r\n";
    const auto key = [&text](const wchar_t* name, const String& value) {
        if (!value.empty()) text += String(name) + L"=" + value + L"\r\n";
    };
    key(L"Server", params.Server);
    key(L"Port", params.Port > 0 ? IntToStr(static_cast<long long>(params.Port)) : String());
    key(L"Database", params.Database);
    key(L"User_Name", params.User_Name);
    key(kPlainPassword, params.Password);
    key(L"SSLMode", params.SSLMode);
    std::string bytes = std::string(kUtf8Mark) + Utf16ToUtf8(text);
    Wipe(text);
    const bool written = ReplaceSettingsFile(ini, bytes, false) == 0;
    ::SecureZeroMemory(bytes.data(), bytes.size());
    if (written) return TCreateResult::Created;
    return ::GetFileAttributesW(ini.c_str()) != INVALID_FILE_ATTRIBUTES ? TCreateResult::AlreadyThere
                                                                         : TCreateResult::Failed;
}

TSettings TSettings::Load(const String& ini) {
    TSettings s;
    s.IniPath = ini;
    s.Server = ReadKey(ini, kConnection, L"Server", s.Server);
    s.Database = ReadKey(ini, kConnection, L"Database", s.Database);
    s.User_Name = ReadKey(ini, kConnection, L"User_Name", s.User_Name);
    s.linkUpdate = ReadKey(ini, kUpdate, L"linkUpdate", s.linkUpdate);
    // The password first: a clear one is protected even when another key is wrong.
    s.Password = ReadPassword(ini, s.PasswordInClear);
    s.Port = ReadPort(ini);
    s.SSLMode = ReadSslMode(ini);
    s.SSLRootCert = ReadRootCertificate(ini);
    s.Backup = ReadBackupSettings(ini);
    s.Run = ReadRunSettings(ini);
    // A root certificate given means the server is to be checked against it: "prefer" would
    // fall back to a plain connection, or accept any certificate, without a word.
    if (!s.SSLRootCert.empty() && (s.SSLMode.empty() || s.SSLMode == L"prefer")) s.SSLMode = L"verify-ca";
    s.UpdatePublicKey = ReadPublicKey(ini, kUpdate);
    s.SqlPublicKey = ReadPublicKey(ini, kRun);
    return s;
}

}  // namespace tarpelo
