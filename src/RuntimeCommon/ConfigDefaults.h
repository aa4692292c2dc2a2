#pragma once
// The built-in default of every configuration key.

#include <map>
#include <string>

// All 118 keys with their defaults. TRACE_DLL_PATH's default lies in the machine's configuration folder
// (getCommonAppDataDir), so the table is made at run time.
std::map<std::string, std::string> makeConfigDefaults();
