#include "datamodule/ConnectFailure.h"

#include "core/Paths.h"
#include "datamodule/Settings.h"
#include "db/ConnectKeys.h"

namespace tarpelo {

namespace {

bool Has(const String& text, const wchar_t* part) { return text.find(part) != String::npos; }

// The library's texts are English and fixed (no translations are built in). Both password
// methods (md5, scram) and a server that asks for one the settings do not have.
bool PasswordRefused(const String& m) { return Has(m, L"password authentication failed"); }
bool PasswordMissing(const String& m) { return Has(m, L"no password supplied"); }

String Detail(const String& message) { return L"\r\nDetalhe: " + message; }

}  // namespace

String ConnectFailureText(const String& message, const TSettings& s, bool iniExists) {
    const String ini = ExtractFileName(s.IniPath);
    if (!iniExists)
        return L"O arquivo de configuração \"" + s.IniPath + L"\" não existe. Copie Tarpelo.ini.example, que "
               L"acompanha o programa, para " + ini + L" ao lado do programa e preencha a seção [Conexao] "
               L"(Server, Database, User_Name, Password). Sem ele, a conexão foi tentada com os valores padrão "
               L"e falhou." + Detail(message);
    if (PasswordRefused(message))
        return L"O servidor recusou o usuário \"" + s.User_Name + L"\" com a senha informada. Confira User_Name e "
               L"Password na seção [Conexao] de \"" + s.IniPath + L"\" (uma senha nova vai em Password, em texto "
               L"claro; o programa a protege na próxima abertura)." + Detail(message);
    if (PasswordMissing(message))
        return L"O servidor pede uma senha para o usuário \"" + s.User_Name + L"\", e nenhuma foi informada. "
               L"Grave-a em Password na seção [Conexao] de \"" + s.IniPath + L"\" e confira User_Name." +
               Detail(message);
    // Where a setting can fix the failure, say which.
    const String advice = db::ConnectFailureAdvice(Utf16ToUtf8(message));
    return advice.empty() ? message : message + L"\r\n" + advice;
}

}  // namespace tarpelo
