// The fixed facts of the installed suite that more than one part of the tool relies on.
#pragma once

#include <string_view>

namespace schemalift {

// The registry key under which the suite keeps DATABASE, ServerName and PATH.
inline constexpr char kSuiteRegistryKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9";
// The suite's database login.
inline constexpr char kSuiteLogin[] = "qzposv9";

// The level the database has reached (UPGRADE_DATE in t_sys_system); a missing row reads as
// "00000000".
inline constexpr char kLevelSelect[] =
    "select isnull ( max ( sys_var_value ) , '00000000' ) from t_sys_system where sys_var_id ='UPGRADE_DATE'";

// Stored-program scripts carry the database interface they are meant for in their names:
// "ANY5" for a session over the ODBC interface, "MS" for the native SQL Server interface.
inline constexpr std::string_view kOdbcInterfaceTag = "ANY5";
inline constexpr std::string_view kMssInterfaceTag = "MS";

}  // namespace schemalift
