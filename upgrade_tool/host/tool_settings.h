// Settings of the tool itself, not of the suite: the login password of the suite's database
// login, the ODBC driver's name, the package builder's source directory and how the
// connection is protected (encrypt, ca_file).
//
// Linux: the file schemalift_v10/schemalift_v10.ini in the system configuration directory
// (the first directory of XDG_CONFIG_DIRS that holds it, /etc/xdg by default), UTF-8 lines
// `key=value`, with or without a `[General]` header; keys of other sections are ignored,
// blank lines and lines starting with ';' or '#' too. A value is the rest of its line with the
// surrounding blanks removed, taken literally (no quotes, no escapes). A file that holds
// `log_pass` must not be readable by anyone but its owner (no group or other permission bits),
// as libpq asks of its password file; otherwise the whole file is refused.
//
// Windows: the values of HKEY_LOCAL_MACHINE\SOFTWARE\schemalift_v10 in the registry's 32-bit
// view (odbc_driver and package_source_dir as text, REG_SZ; log_pass as REG_BINARY, what
// CryptProtectData made of the password's UTF-8 bytes for this machine), else the same file
// under %ProgramData% with log_pass holding the protected bytes in base64.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "odbc_session.h"
#include "text.h"

namespace schemalift {

inline constexpr std::string_view kToolSettingsFile = "schemalift_v10/schemalift_v10.ini";

#if defined(_WIN32)
inline constexpr std::string_view kDefaultPackageSourceDir = "e:\\G\\qzposv97\\sql\\pr_tr\\";
#else
inline constexpr std::string_view kDefaultPackageSourceDir = "/var/lib/qzposv9/pr_tr/";
#endif

// Seconds a connection may take when the setting login_timeout is not given.
inline constexpr int kDefaultLoginTimeout = 10;

struct ToolSettings {
    Text odbc_driver;         // the ODBC driver for SQL Server ("FreeTDS", "SQL Server")
    Text package_source_dir;  // the package builder's source directory, ends in a separator
    Text log_pass;            // the suite login's password; wipe_secret it once connect has it
    Text encrypt;             // "request" (TLS when the server offers it) or "require" (TLS or no connection)
    Text ca_file;             // not empty: the server's certificate must be issued by this PEM file's
                              // authority and name the server; empty: not verified
    Text backup_dir;          // the server's folder for the upgrade's own backups; empty: the
                              // instance's default backup folder
    Text login_timeout;       // seconds the connection may take (empty: kDefaultLoginTimeout)
    Text lock_timeout_ms;     // sent as SET LOCK_TIMEOUT after connecting (empty: the server's own)
    Text error;               // not empty: the settings were refused, and why (shown to the user)
    std::filesystem::path file;  // the file read; empty when none was found

    ToolSettings();
    ~ToolSettings();  // wipes log_pass
    ToolSettings(const ToolSettings&) = delete;
    ToolSettings& operator=(const ToolSettings&) = delete;
    ToolSettings(ToolSettings&&) noexcept = default;
    ToolSettings& operator=(ToolSettings&&) noexcept = default;
};

// The settings encrypt and ca_file, as the session takes them.
inline TransportSecurity transport_security(const ToolSettings& s) { return {s.encrypt, s.ca_file}; }

// The settings kept as plain text, by their key (INI key on Linux, registry value name on
// Windows). Settings of this kind are added here.
struct TextSetting {
    std::string_view key;
    Text ToolSettings::*field;
};
inline constexpr TextSetting kTextSettings[] = {
    {"odbc_driver", &ToolSettings::odbc_driver},
    {"package_source_dir", &ToolSettings::package_source_dir},
    {"encrypt", &ToolSettings::encrypt},  // checked once read: request or require
    {"ca_file", &ToolSettings::ca_file},
    {"backup_dir", &ToolSettings::backup_dir},
    {"login_timeout", &ToolSettings::login_timeout},      // checked where used: 1 to 3600 seconds
    {"lock_timeout_ms", &ToolSettings::lock_timeout_ms},  // checked where used: 1 to 3600000
};

#if defined(_WIN32)
// The tool's registry key below HKEY_LOCAL_MACHINE (read and written in the 32-bit view).
inline constexpr std::string_view kToolSettingsKey = "SOFTWARE\\schemalift_v10";

// The password's protected form for this machine: CryptProtectData over its UTF-8 bytes with
// CRYPTPROTECT_LOCAL_MACHINE, so that every account of this PC that may read the key can use it
// and no other machine can. nullopt when the system refuses.
std::optional<std::vector<unsigned char>> protect_password(const Text& password);
// The password back from its protected form; nullopt for damaged bytes or bytes protected on
// another machine.
std::optional<Text> unprotect_password(std::vector<unsigned char> protected_bytes);
// Creates the tool's key if needed and restricts it to Administrators and SYSTEM (full control,
// nothing inherited from SOFTWARE). Empty on success, else why not (shown to the user).
Text restrict_tool_settings_key();
// The storing step: restricts the key, then writes log_pass as REG_BINARY holding the
// password's protected form. Empty on success, else why not.
Text store_protected_password(const Text& password);
#endif

// The settings file of the system configuration directory (Linux), if there is one.
std::optional<std::filesystem::path> find_tool_settings_file();

// Reads one settings file; defaults for what it does not set.
ToolSettings read_tool_settings_file(const std::filesystem::path& file);

// The tool's settings from where this platform keeps them; defaults when there are none.
ToolSettings load_tool_settings();

// Where the password is stored when no settings file is named: the settings file found, else
// the tool's file in the first system configuration directory (Linux).
std::filesystem::path default_tool_settings_file();

// Why a password (UTF-8, as typed) is not stored, as the user reads it; empty when it can be.
// Every storing step checks this one rule: a password that the settings cannot give back the
// same (empty, blanks at either end, a control character such as a zero byte or a line break)
// or that the connect would refuse (more than kMaxPasswordChars characters, a character GBK
// cannot spell, a '}' for the FreeTDS driver odbc_driver names) is refused.
Text password_problem(std::string_view password, std::string_view odbc_driver);

// Stores the login password (UTF-8) as log_pass in the settings file, keeping its other lines:
// the new file is written beside it readable and writable by its owner only and then takes its
// place, so no other user can read it at any moment and an interrupted write leaves the old file.
// Returns an empty text, or why it was not stored (GBK). password_problem refuses first (with
// the driver the file names). On Windows the file is not used: the password goes to the
// registry (store_protected_password).
Text store_log_pass(const std::filesystem::path& file, std::string_view password);
// Where store_log_pass keeps the password, as the command line says it after storing (UTF-8):
// the settings file on Linux, the protected registry value on Windows.
std::string stored_password_place(const std::filesystem::path& file);

}  // namespace schemalift
