// The installation's settings, kept in an INI file beside the executable (Tarpelo.ini).
#pragma once

#include "core/SysUtils.h"

namespace tarpelo {

struct TSettings {
    String Server = L"127.0.0.1";
    String Database = L"postgres";
    String User_Name = L"postgres";
    String Password;    // never logged or shown; stored protected, not in the clear
    String linkUpdate;  // the update address; empty when the update is not configured

    // Reads the file named after the executable ("Tarpelo.ini" beside "Tarpelo.exe").
    static TSettings Load();
    static TSettings Load(const String& iniPath);
};

// The settings file's path: the executable's full name with the extension ".ini".
String SettingsFileName();

}  // namespace tarpelo
