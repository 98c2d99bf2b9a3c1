// The installation's settings, kept in an INI file beside the executable (Tarpelo.ini):
//   [Conexao]      Server, Database, User_Name, Password (plain; replaced, once a connection
//                  with it succeeded, by PasswordProtected, the password protected with DPAPI
//                  for the machine, base64), Port, SSLMode, SSLRootCert
//   [Atualizacao]  linkUpdate, ChavePublica (the publisher's minisign key for Bravelo.zip)
//   [Execucao]     ChavePublica (the publisher's minisign key for SQL.zip); Historico (1: keep the
//                  history of runs in the database, the default; 0: not), RepetirAplicados (1:
//                  run every script, the default; 0: skip a script whose name and content already
//                  ran here without failures), SomenteDoArquivo (0: run every script in Update\SQL,
//                  the default; 1: only those the current SQL.zip holds)
//   [Backup]       Ativo, Manter, Pasta: the copy of the database made before each run
// A missing file or key means the default below. A file saved as UTF-8 (with a mark, or
// without one when it is valid UTF-8 with a character beyond ASCII) is read as UTF-8; any
// other as the profile functions read it (the ANSI code page, or UTF-16 with its mark).
#pragma once

#include <optional>

#include "backup/DatabaseBackup.h"
#include "core/SysUtils.h"
#include "db/Connection.h"
#include "sign/Minisign.h"

namespace tarpelo {

// The settings file holds a value the program cannot use (a protected password from
// another machine, a port or SSL mode that does not exist, a certificate file that is not
// there). The message names the key and what it accepts.
TARPELO_EXCEPTION(ESettingsError, Exception);

// [Execucao]'s choices of what a run runs and keeps.
struct TRunSettings {
    bool History = true;
    bool RepeatApplied = true;
    bool OnlyFromArchive = false;
};

struct TSettings {
    String Server = L"127.0.0.1";
    String Database = L"postgres";
    String User_Name = L"postgres";
    String Password;    // never logged or shown; stored protected, not in the clear
    int Port = 0;       // 0: not set, so PGPORT or the client library's default applies
    String SSLMode;     // the client library's name for it; empty: its default (prefer);
                        // verify-ca when SSLRootCert is given and the mode is empty or prefer
    String SSLRootCert; // the full path of an existing file (a relative one is taken from the
                        // settings file's folder); empty: the client library's default
    String linkUpdate;  // the update address; empty when the update is not configured
    TBackupSettings Backup;  // Folder in full (Update\Backup beside the program by default)
    TRunSettings Run;
    String IniPath;     // the file read
    bool PasswordInClear = false;  // Password came from a clear "Password" line

    // The connection these settings describe.
    db::TFDConnectionParams ConnectionParams() const;

    // After a connection with Password succeeded: replaces the clear "Password" line by
    // PasswordProtected. A file that cannot be written (read-only, say) keeps the clear line,
    // and the answer says so with the system's reason; empty when protected or nothing was to
    // be done. Never raises.
    String ProtectClearPassword() const;

    // The keys whose signatures Bravelo.zip and SQL.zip must carry; none: not checked.
    std::optional<sign::TPublicKey> UpdatePublicKey;
    std::optional<sign::TPublicKey> SqlPublicKey;

    // Reads the file named after the executable ("Tarpelo.ini" beside "Tarpelo.exe").
    static TSettings Load();
    static TSettings Load(const String& iniPath);
};

// The settings file's path: the executable's full name with the extension ".ini".
String SettingsFileName();

// [Backup] alone, read without touching the password (the window reads it when a copy is
// restored). Raises ESettingsError naming the key when a value cannot be used.
TBackupSettings ReadBackupSettings();
TBackupSettings ReadBackupSettings(const String& iniPath);

// The update address alone, read without touching the password (TSettings::Load may rewrite
// the file and decrypt it): the window's menu asks for it each time it opens.
String ReadLinkUpdate();
String ReadLinkUpdate(const String& iniPath);

// A new settings file with the connection's keys that are set (the installer's values); an
// existing file is never touched. The password goes in the clear, protected at the first
// connection as a typed one is.
enum class TCreateResult { Created, AlreadyThere, Failed };
TCreateResult CreateSettingsFile(const String& iniPath, const db::TFDConnectionParams& params);

// [Execucao]'s Historico, RepetirAplicados and SomenteDoArquivo, read without touching the
// password (the window reads them at each click). Raises ESettingsError naming the key when a
// value is neither 0 nor 1.
TRunSettings ReadRunSettings();
TRunSettings ReadRunSettings(const String& iniPath);

// [Execucao] ChavePublica alone, read without touching the password; raises ESettingsError
// naming the key when it is not a minisign public key.
std::optional<sign::TPublicKey> ReadSqlPublicKey();

}  // namespace tarpelo
