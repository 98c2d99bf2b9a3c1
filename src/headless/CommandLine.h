// The program's switches. Without any, the window opens; with one, the job runs without any
// window or box. Switches are case-insensitive and start with "/" or "-". Pure.
#pragma once

#include <vector>

#include "core/SysUtils.h"

namespace tarpelo {

enum class TCommand {
    Window,         // no switch
    RunSql,         // /executar [/relatorio:<file>]
    UpdateProgram,  // /atualizar [/relatorio:<file>]
    Status,         // /situacao [/relatorio:<file>]
    Configure,      // /configurar [/servidor:…] [/porta:…] [/banco:…] [/usuario:…] [/senha:…] [/sslmode:…]
    Restore,        // /restaurar:<file> [/outrobanco]
    Help,           // /?
    Invalid,        // see Error
};

// /configurar's values, as written; empty: not given.
struct TInitialSettings {
    String Server, Port, Database, User, Password, SslMode;
};

struct TCommandLine {
    TCommand Command = TCommand::Window;
    String ReportPath;  // /relatorio's file, as written
    String RestorePath; // /restaurar's copy, as written
    bool OtherDatabase = false;  // /outrobanco: a copy of another database is restored too
    TInitialSettings Initial;  // /configurar's values
    String Error;       // for Invalid: what is wrong, for the user
};

// The arguments after the program's name.
TCommandLine ParseCommandLine(const std::vector<String>& args);

// The arguments for the log: /senha's value replaced by "***".
String ArgumentsForLog(const std::vector<String>& args);

// What /? prints.
String UsageText();

}  // namespace tarpelo
