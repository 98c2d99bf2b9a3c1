// What start-up says when the database refuses it: the cause in Portuguese and the setting
// that fixes it, the client library's own text kept as the detail.
#pragma once

#include "core/SysUtils.h"

namespace tarpelo {

struct TSettings;

// message: the connection error's message ("Não foi possível conectar ao banco de dados:
// <library text>"); settings: what the connection was made from; iniExists: whether the
// settings file was there to read.
String ConnectFailureText(const String& message, const TSettings& settings, bool iniExists);

}  // namespace tarpelo
