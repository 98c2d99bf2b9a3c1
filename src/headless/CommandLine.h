// The program's switches. Without any, the window opens; with one, the job runs without any
// window or box. Switches are case-insensitive and start with "/" or "-". Pure.
#pragma once

#include <vector>

#include "core/SysUtils.h"

namespace tarpelo {

enum class TCommand {
    Window,         // no switch
    RunSql,         // /executar [/relatorio:<file>]
    UpdateProgram,  // /atualizar
    Restore,        // /restaurar:<file> [/outrobanco]
    Help,           // /?
    Invalid,        // see Error
};

struct TCommandLine {
    TCommand Command = TCommand::Window;
    String ReportPath;  // /relatorio's file, as written
    String RestorePath; // /restaurar's copy, as written
    bool OtherDatabase = false;  // /outrobanco: a copy of another database is restored too
    String Error;       // for Invalid: what is wrong, for the user
};

// The arguments after the program's name.
TCommandLine ParseCommandLine(const std::vector<String>& args);

// What /? prints.
String UsageText();

}  // namespace tarpelo
