// Reading the settings from the command line, the environment and the
// configuration file, in that order of precedence.
#include "settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "exit_status.h"
#include "gateway_setting.h"
#include "secret_file.h"

namespace kalvex::cli {
namespace {

constexpr std::size_t kMaxConfigBytes = 64 * 1024;
// "\r" is among them because lines are split at "\n" alone: a file with Windows line ends would
// otherwise keep a "\r" at the end of each value.
constexpr const char* kBlanks = " \t\r";

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return "";
    }
    // Both positions are inclusive, hence the + 1: for "  ab " they are 2 and 3, giving a length
    // of 2.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

SettingsError ConfigError(const std::string& message) {
    return {kExitConfig, message};
}

struct ConfigFile {
    std::map<std::string, std::string> values;
    std::optional<SettingsError> error;
};

// "key = value" lines; blank lines and lines starting with "#" are skipped. A
// value may be put in double quotes to keep blanks at its ends. Messages
// name the file and line, never a value.
ConfigFile ParseConfig(const std::string& path, const std::string& text) {
    ConfigFile file;
    std::size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line break still counts. `start` then becomes size + 1, which ends
        // the loop.
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        // The line is already trimmed, so an indented "#" starts a comment too. A "#" further on
        // is part of the value, which lets a password contain one.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        // Only the first "=" separates, so "password = a=b" gives the value a=b.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            file.error = ConfigError(where + "expected 'key = value'");
            return file;
        }
        const std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        // The size check keeps a lone quote from serving as both the opening and the closing one.
        // The quotes go after trimming, so blanks inside them stay; just one pair is removed, and
        // there are no escapes.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (key != "login" && key != "password" && key != "password_file" && key != "gateway" &&
            key != "ca_file") {
            // A key that is no plain word may be part of a mistyped value
            // ("password: a=b"), so it is named only when it is one.
            const bool word =
                !key.empty() &&
                key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_") ==
                    std::string::npos;
            file.error = ConfigError(where + "unknown key" + (word ? " '" + key + "'" : "") +
                                     " (known: login, password, password_file, gateway, ca_file)");
            return file;
        }
        // A key given twice keeps its last value.
        file.values[key] = value;
    }
    return file;
}

// Reads and checks the file at `path`, which must exist when `mustExist`;
// nullopt when it does not exist and need not.
std::optional<ConfigFile> ReadConfig(const std::string& path, bool mustExist) {
    const messaging::SecretFile read = messaging::ReadSecretFile(path, kMaxConfigBytes);
    // nullopt lets LoadSettings go on to the next place. A file that is there but cannot be used
    // returns with `error` set instead, which ends the search, so a broken personal file is not
    // silently replaced by the system one.
    if (read.missing && !mustExist) {
        return std::nullopt;
    }
    if (!read.error.empty()) {
        ConfigFile file;
        file.error = ConfigError(read.error);
        return file;
    }
    ConfigFile file = ParseConfig(path, read.text);
    // Presence counts here, not content: even an empty "password =" line clashes with
    // password_file.
    if (!file.error && file.values.count("password") != 0 &&
        file.values.count("password_file") != 0) {
        file.error = ConfigError(path + ": password and password_file exclude each other");
    }
    return file;
}

std::optional<std::string> NonEmpty(const std::optional<std::string>& value) {
    return value && !value->empty() ? value : std::nullopt;
}

// The file to read: its path and whether it must exist; nullopt for none.
std::optional<std::pair<std::string, bool>> ConfigPath(const SettingOptions& options,
                                                       const Environment& environment) {
    if (options.config) {
        return std::make_pair(*options.config, true);
    }
    // Naming a file explicitly makes it mandatory, so a mistyped path is reported and no other
    // file is used in its place.
    if (const auto named = NonEmpty(environment("KALVEX_CONFIG"))) {
        return std::make_pair(*named, true);
    }
    std::string base;
    if (const auto xdg = NonEmpty(environment("XDG_CONFIG_HOME"))) {
        base = *xdg;
    } else if (const auto home = NonEmpty(environment("HOME"))) {
        base = *home + "/.config";
    }
    // With neither variable set there is no personal path, and the caller goes straight to the
    // system file.
    if (!base.empty()) {
        return std::make_pair(base + "/kalvex/sms.conf", false);
    }
    return std::nullopt;
}

}  // namespace

Environment ProcessEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // The value is copied into a string, because the memory getenv points to may change when
        // the environment is modified.
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
}

LoadedSettings LoadSettings(const SettingOptions& options, const Environment& processEnvironment,
                            bool needCredentials, const std::string& systemFile) {
    // A variable set to "" counts as unset, as shells and unit files often leave them.
    const Environment environment = [&processEnvironment](const std::string& name) {
        return NonEmpty(processEnvironment(name));
    };
    LoadedSettings loaded;
    std::optional<ConfigFile> file;
    Settings settings;
    const auto path = ConfigPath(options, environment);
    if (path) {
        file = ReadConfig(path->first, path->second);
        if (file) {
            settings.configFile = path->first;
        }
    }
    // The system file is tried only when the first path was optional and missing, or when there
    // was none. It is optional as well, so `file` may still be empty afterwards and the settings
    // then come from the other sources.
    if (!file && (!path || !path->second)) {
        file = ReadConfig(systemFile, false);
        if (file) {
            settings.configFile = systemFile;
        }
    }
    if (file && file->error) {
        loaded.error = *file->error;
        return loaded;
    }
    // Unlike an environment variable, a key with an empty value counts as set here: "ca_file ="
    // yields "", not nullopt.
    auto fromFile = [&file](const char* key) -> std::optional<std::string> {
        if (!file || file->values.count(key) == 0) {
            return std::nullopt;
        }
        return file->values.at(key);
    };
    // Returns the first candidate that is set, so the order of the arguments is the order of
    // precedence.
    auto first = [](std::initializer_list<std::optional<std::string>> values) {
        for (const auto& value : values) {
            if (value) {
                return value;
            }
        }
        return std::optional<std::string>();
    };

    settings.login = first({environment("KALVEX_LOGIN"), fromFile("login")}).value_or("");
    const std::optional<std::string> passwordFile =
        first({environment("KALVEX_PASSWORD_FILE"), fromFile("password_file")});
    const std::optional<std::string> password = environment("KALVEX_PASSWORD");
    // The password is taken from KALVEX_PASSWORD, then the file named by KALVEX_PASSWORD_FILE,
    // then the password key, then the password_file key. When KALVEX_PASSWORD is set, no password
    // file is read, so a bad one causes no error.
    if (password) {
        settings.password = *password;
    } else if (environment("KALVEX_PASSWORD_FILE") || !fromFile("password")) {
        // With no source at all the password stays empty, and the check near the end decides
        // whether that matters.
        if (passwordFile) {
            std::string problem;
            const std::optional<std::string> kept =
                messaging::ReadPasswordFile(*passwordFile, problem);
            if (!kept) {
                loaded.error = ConfigError(problem);
                return loaded;
            }
            settings.password = *kept;
        }
    } else {
        // Reached only when the password key exists, so the dereference has a value.
        settings.password = *fromFile("password");
    }
    settings.caFile =
        first({options.caFile, environment("KALVEX_CA_FILE"), fromFile("ca_file")}).value_or("");

    const std::optional<std::string> gateway =
        first({options.gateway, environment("KALVEX_GATEWAY"), fromFile("gateway")});
    // A successful parse fills in host and port. Without a gateway setting the call is skipped and
    // both keep their defaults, "" and 0.
    if (gateway && !messaging::ParseGateway(*gateway, settings.host, settings.port)) {
        // Tested in the same order as the candidates above, so the message names the source that
        // supplied the rejected value.
        const char* source = options.gateway                 ? "--gateway"
                             : environment("KALVEX_GATEWAY") ? "KALVEX_GATEWAY"
                                                             : "the gateway key of the file";
        loaded.error = {options.gateway ? kExitUsage : kExitConfig,
                        std::string(source) +
                            ": expected a host name, an IPv4 address or a bracketed IPv6 "
                            "address, with :PORT (1 to 65535) or without"};
        return loaded;
    }
    // Checked before any connection is tried, so that the message can name the file and the reason
    // instead of leaving a TLS failure to be puzzled out.
    if (!settings.caFile.empty() && access(settings.caFile.c_str(), R_OK) != 0) {
        loaded.error =
            ConfigError("cannot read the CA file " + settings.caFile + ": " + std::strerror(errno));
        return loaded;
    }
    // Comes last, so a faulty gateway or CA file is reported even when the credentials are missing
    // too.
    if (needCredentials && (settings.login.empty() || settings.password.empty())) {
        const std::string where = settings.configFile.empty() ? "no configuration file was found"
                                                              : "none in " + settings.configFile;
        loaded.error = ConfigError(
            "no login and password: set KALVEX_LOGIN and KALVEX_PASSWORD or put login and "
            "password into the configuration file (" +
            where + ")");
        return loaded;
    }
    // `settings` is filled only here. Each earlier return leaves it empty with `error` set, so
    // callers should test `settings` before using either.
    loaded.settings = std::move(settings);
    return loaded;
}

}  // namespace kalvex::cli
