// Where the sender sends and as whom: each setting from the first place that
// has it, the command line, then the environment, then the configuration
// file. The login and password never come from the command line, which
// other users can read.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kalvex::cli {

// The settings the command line gave.
struct SettingOptions {
    std::optional<std::string> gateway;  // HOST[:PORT]
    std::optional<std::string> caFile;
    std::optional<std::string> config;
};

// A variable's value, nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
Environment ProcessEnvironment();

struct Settings {
    std::string login;
    std::string password;
    std::string host;        // "" = the library's built-in host; IPv6 in brackets
    long port = 0;           // 0 = the library's built-in port
    std::string caFile;      // "" = the library's built-in choice
    std::string configFile;  // the file read, "" for none
};

struct SettingsError {
    int exitStatus = 0;  // 64 for a command-line value, else 78
    std::string message;
};

// The settings, or the reason they cannot be had. The file is `options.config`,
// else $KALVEX_CONFIG (both must exist), else the first that exists of
// $XDG_CONFIG_HOME/kalvex/sms.conf (default ~/.config/kalvex/sms.conf) and
// `systemFile`. The file, and the password file it or $KALVEX_PASSWORD_FILE
// names, are refused unless private (messaging::ReadSecretFile). Without
// `needCredentials` a missing login or password is no error.
struct LoadedSettings {
    std::optional<Settings> settings;
    SettingsError error;
};
LoadedSettings LoadSettings(const SettingOptions& options, const Environment& environment,
                            bool needCredentials,
                            const std::string& systemFile = "/etc/kalvex/sms.conf");

}  // namespace kalvex::cli
