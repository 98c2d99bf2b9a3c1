// The program started with a switch: the SQL update (/executar) or the program update
// (/atualizar) without any window or box, the usage (/?) and bad arguments. What the window
// would show goes to the standard output, when there is one, and to the log.
#pragma once

#include <vector>

#include "headless/CommandLine.h"

namespace tarpelo {

// The arguments after the program's name, split as the C runtime splits them.
std::vector<String> ProgramArguments();

// Runs what the switches ask for (never TCommand::Window); returns the exit code.
int RunWithSwitches(const TCommandLine& line);

}  // namespace tarpelo
