// Parsing the relay's configuration file, its global keys and route sections.
#include "relay_config.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>

#include "gateway_setting.h"
#include "secret_file.h"

namespace kalvex::relay {
namespace {

// Turns configuration text into a RelayConfig or into one error naming the file and, where there
// is one, the line. Parse feeds Parser line by line; Line passes section headers to Section and
// keys to GlobalKey or RouteKey, depending on whether a route is open yet, and Finish checks what
// depends on several keys. The first problem is kept and stops the reading. ParseRelayConfig ends
// there, while LoadRelayConfig goes on to read the password, token and database URL files, and
// checks the CA file, the queue's location and the listen address.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;
// Bounds the database URL file as well as the token file.
constexpr std::size_t kMaxTokenFileBytes = 4096;
constexpr const char* kBlanks = " \t\r";

// Line admits a global key by this list before GlobalKey sees it, and the error for an unknown key
// prints it. A new key needs an entry here and a branch in GlobalKey: without the entry it is
// refused, without the branch it is accepted and ignored.
const char* const kGlobalKeys[] = {"listen",    "port",      "senders",       "min_credit",
                                   "daily_cap", "max_parts", "database",      "token_file",
                                   "login",     "password",  "password_file", "gateway",
                                   "ca_file",   "keep",      "tls_resumption",
                                   "database_url_file", "relay_name", "lease",
                                   "heartbeat"};
// The last entry shows the whole family of severity keys in error texts; IsSeverityKey is what
// recognises its members.
const char* const kRouteKeys[] = {"recipients", "template",           "send_resolved",
                                  "rate",       "fallback",           "fallback_after",
                                  "expires_in", "retry_window",       "time_zone",
                                  "quiet",      "resend_unconfirmed", "recipients.SEVERITY"};
constexpr std::string_view kSeverityRecipients = "recipients.";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The length is given because the header's 16th byte is a NUL, at which a view made from the bare
// literal would stop.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// "recipients.critical": a severity's recipients (letters, digits, "_", "-").
bool IsSeverityKey(const std::string& key) {
    // The bare prefix "recipients." is refused too, as it names no severity.
    if (key.compare(0, kSeverityRecipients.size(), kSeverityRecipients) != 0 ||
        key.size() == kSeverityRecipients.size()) {
        return false;
    }
    return key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-",
                                 kSeverityRecipients.size()) == std::string::npos;
}

// Changes ASCII letters alone, whatever the locale. RouteKey files severities under the result, so
// "recipients.Critical" is stored as "critical".
std::string Lower(std::string text) {
    for (char& c : text) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

// "\r" counts as a blank, so a file with CRLF line ends reads like one with LF. Text of nothing
// but blanks gives "".
std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

template <std::size_t N>
bool IsOneOf(const std::string& key, const char* const (&keys)[N]) {
    for (const char* known : keys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

template <std::size_t N>
std::string List(const char* const (&keys)[N]) {
    std::string list;
    for (const char* key : keys) {
        list += (list.empty() ? "" : ", ") + std::string(key);
    }
    return list;
}

// `extra` lists the characters allowed besides letters and digits; empty text is not a word.
bool IsWord(const std::string& text, const char* extra = "_") {
    return !text.empty() &&
           text.find_first_not_of(std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789") +
                                  extra) == std::string::npos;
}

// A whole number from `low` to `high`.
std::optional<unsigned long long> Whole(const std::string& text, unsigned long long low,
                                        unsigned long long high) {
    unsigned long long value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading blank or sign for an unsigned value and reports overflow.
    // Comparing `at` with the end refuses trailing text: "5x" stops at the x.
    const auto [at, problem] = std::from_chars(text.data(), end, value);
    if (text.empty() || problem != std::errc() || at != end || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The words are matched in lower case as written, so "True" gives nullopt, which callers report
// rather than take for false.
std::optional<bool> Boolean(const std::string& text) {
    for (const char* yes : {"true", "yes", "on", "1"}) {
        if (text == yes) {
            return true;
        }
    }
    for (const char* no : {"false", "no", "off", "0"}) {
        if (text == no) {
            return false;
        }
    }
    return std::nullopt;
}

// 16 bytes are enough for the larger of the two binary forms, IPv6; the bytes themselves are not
// used. Host names other than localhost are refused, since nothing is looked up.
bool IsAddress(const std::string& text) {
    unsigned char address[16];
    return text == "localhost" || inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// The parser's state: the configuration so far, where each key was given,
// and the first problem found.
class Parser {
  public:
    Parser(const std::string& path, const RecipientCheck& checkRecipient)
        : path_(path), checkRecipient_(checkRecipient) {
        config_.file = path;
    }

    // Handles one line of the file: blank and comment lines are skipped, a header opens a route,
    // and a key goes through the checks for syntax, place and repetition before its value is
    // looked at.
    void Line(const std::string& raw, int number) {
        // Set before anything can fail, because Fail puts this number into its message.
        line_ = number;
        const std::string line = Trim(raw);
        // A "#" opens a comment at the start of a line only; later in the line it belongs to the
        // value, so a password may contain one.
        if (line.empty() || line[0] == '#') {
            return;
        }
        if (line[0] == '[') {
            Section(line);
            return;
        }
        // The first "=" divides the line and later ones stay in the value: "password = a=b" gives
        // "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            Fail("expected 'key = value' or '[route NAME]'");
            return;
        }
        const std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        // Quotes keep blanks that Trim would remove: a value written as " x " inside quotes keeps
        // both of them. Just the outer pair goes, with no escapes, so quotes further in stay as
        // written. A single quote mark alone is too short to be a pair.
        if (!value.empty() && value.front() == '"') {
            if (value.size() < 2 || value.back() != '"') {
                // Never shown: the value may be a password.
                Fail(key + ": a value that opens with a double quote must close with one");
                return;
            }
            value = value.substr(1, value.size() - 2);
        }
        // Once a route has been opened, the rest of the file belongs to routes; there is no way
        // back to the global keys.
        const bool inRoute = !config_.routes.empty();
        if (inRoute ? !IsOneOf(key, kRouteKeys) && !IsSeverityKey(key)
                    : !IsOneOf(key, kGlobalKeys)) {
            UnknownKey(key, inRoute);
            return;
        }
        // Routes have a map of their own, emptied by Section, so two routes can both set
        // "template" while one route cannot set it twice.
        std::map<std::string, int>& seen = inRoute ? routeLines_ : lines_;
        if (seen.count(key) != 0) {
            Fail("'" + key + "' given twice (first on line " + std::to_string(seen[key]) + ")");
            return;
        }
        // Besides finding repeats, the recorded line lets Finish and LoadRelayConfig point at a
        // key long after it was read.
        seen[key] = number;
        if (inRoute) {
            RouteKey(config_.routes.back(), key, value);
        } else {
            GlobalKey(key, value);
        }
    }

    // The checks that need the whole file.
    void Finish() {
        // Section checks a route when the next one opens, so the last route is left to be checked
        // here.
        if (!config_.routes.empty()) {
            FinishRoute();
        }
        // After an earlier problem the reading stopped, and keys further down would wrongly look
        // absent to the checks below.
        if (!error_.empty()) {
            return;
        }
        const bool password = lines_.count("password") != 0;
        const bool passwordFile = lines_.count("password_file") != 0;
        // The two sides differ exactly when one half of the pair is there without the other: a
        // shared queue without its URL file, or a URL file without a shared queue.
        if (config_.SharedQueue() != !config_.databaseUrlFile.empty()) {
            line_ = std::max(LineOf("database"), LineOf("database_url_file"));
            Fail(config_.SharedQueue()
                     ? "database = postgresql needs database_url_file = PATH (a file holding "
                       "the libpq connection string)"
                     : "database_url_file goes with database = postgresql");
        } else if (config_.login.empty()) {
            // A missing key has no line to point at, so the message is set directly with the path
            // alone instead of through Fail.
            error_ = path_ + ": no login: put 'login = ...' before the first section";
        } else if (password && passwordFile) {
            line_ = std::max(lines_["password"], lines_["password_file"]);
            Fail("give either password or password_file, not both");
        } else if (!password && !passwordFile) {
            error_ = path_ + ": no password: put 'password_file = PATH' (or 'password = ...') " +
                     "before the first section";
        } else if (config_.heartbeat * 2 > config_.lease) {
            line_ = std::max(lines_["lease"], lines_["heartbeat"]);
            Fail("heartbeat: at most half the lease (" + std::to_string(config_.lease.count()) +
                 " s), so that a late renewal does not lose it");
        }
    }

    const std::string& Error() const { return error_; }
    RelayConfig& Config() { return config_; }
    // 0 means the key was not given, which LoadRelayConfig also uses to tell a default from a
    // chosen value.
    int LineOf(const char* key) const {
        const auto it = lines_.find(key);
        return it == lines_.end() ? 0 : it->second;
    }

  private:
    // Keeps the first problem and ignores later ones. The value handlers rely on this: they may
    // carry on with a fallback value after a failure, and a second complaint about it does not
    // replace the real cause.
    void Fail(const std::string& problem) {
        if (error_.empty()) {
            error_ = path_ + ":" + std::to_string(line_) + ": " + problem;
        }
    }

    void Section(const std::string& line) {
        // Line has already trimmed the text, so "]" must be its last character. A lone "[" fails
        // here too, which guarantees the two characters that the substr below takes off.
        if (line.back() != ']') {
            Fail("expected '[route NAME]'");
            return;
        }
        const std::string inside = Trim(line.substr(1, line.size() - 2));
        // "[ route  db-team ]" gives kind "route" and name "db-team". For "[route]" there is no
        // blank and the name stays empty, which IsWord refuses.
        const std::size_t blank = inside.find_first_of(" \t");
        const std::string kind = inside.substr(0, blank);
        const std::string name = blank == std::string::npos ? "" : Trim(inside.substr(blank));
        if (kind != "route" || !IsWord(name, "_-.")) {
            Fail("expected '[route NAME]' (NAME of letters, digits, '-', '_', '.')");
            return;
        }
        if (config_.Route(name) != nullptr) {
            Fail("route '" + name + "' given twice (first on line " +
                 std::to_string(config_.Route(name)->line) + ")");
            return;
        }
        // FinishRoute looks at the last route in the list, so it must run before the new one is
        // added.
        if (!config_.routes.empty()) {
            FinishRoute();
        }
        RouteConfig route;
        route.name = name;
        route.line = line_;
        config_.routes.push_back(std::move(route));
        // The keys seen so far belonged to the previous route.
        routeLines_.clear();
    }

    // Names the line of the route's header rather than the line being read, which may already be
    // the next section, and therefore sets the error without Fail. Severity recipients do not
    // stand in for the plain "recipients" list.
    void FinishRoute() {
        const RouteConfig& route = config_.routes.back();
        if (route.recipients.empty() && error_.empty()) {
            error_ = path_ + ":" + std::to_string(route.line) + ": route '" + route.name +
                     "' has no recipients";
        }
    }

    // A known key in the wrong place gets a hint where it belongs instead of being called unknown.
    void UnknownKey(const std::string& key, bool inRoute) {
        if (inRoute && IsOneOf(key, kGlobalKeys)) {
            Fail("'" + key + "' is a global key: put it before the first section");
        } else if (!inRoute && IsOneOf(key, kRouteKeys)) {
            Fail("'" + key + "' belongs in a '[route NAME]' section");
        } else {
            // A key that is no plain word may be part of a mistyped value
            // ("password: a=b"), so it is named only when it is one.
            Fail("unknown key" + (IsWord(key) ? " '" + key + "'" : std::string()) + " (known " +
                 (inRoute ? "in a route: " + List(kRouteKeys) : "here: " + List(kGlobalKeys)) +
                 ")");
        }
    }

    // Returns the text even when it is refused; the recorded error is what keeps it from being
    // used. Without a check function any text that is not empty passes.
    std::string Recipient(const std::string& key, const std::string& text) {
        if (text.empty()) {
            Fail(key + ": an empty recipient");
            return "";
        }
        const std::string problem = checkRecipient_ ? checkRecipient_(text) : "";
        if (!problem.empty()) {
            Fail(key + ": " + problem);
        }
        return text;
    }

    // Gives zero after a failure. Callers may still apply their range checks to it, since Fail
    // keeps the message set here.
    std::chrono::seconds Duration(const std::string& key, const std::string& text) {
        const auto duration = ParseDuration(text);
        if (!duration) {
            Fail(key + ": expected a duration such as 90s, 10m, 2h or 1d");
            return {};
        }
        return *duration;
    }

    void NotEmpty(const std::string& key, const std::string& value, std::string& into) {
        if (value.empty()) {
            Fail(key + ": empty");
        }
        into = value;
    }

    template <typename T>
    void Number(const std::string& key, const std::string& value, unsigned long long low,
                unsigned long long high, T& into) {
        // `into` keeps its previous value when the number is refused.
        const auto number = Whole(value, low, high);
        if (!number) {
            Fail(key + ": expected a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high));
            return;
        }
        into = static_cast<T>(*number);
    }

    // Line has made sure that the key is a known one and is given for the first time, so the chain
    // needs no final else.
    void GlobalKey(const std::string& key, const std::string& value) {
        if (key == "listen") {
            // "[::1]" is stored as "::1", since inet_pton takes no brackets; RelayUrl adds them
            // again when it builds a URL.
            const std::string address =
                value.size() > 2 && value.front() == '[' && value.back() == ']'
                    ? value.substr(1, value.size() - 2)
                    : value;
            if (!IsAddress(address)) {
                Fail("listen: expected an IPv4 or IPv6 address, or localhost");
            }
            config_.listen = address;
        } else if (key == "port") {
            Number(key, value, 0, 65535, config_.port);  // 0: any free port
        } else if (key == "senders") {
            Number(key, value, 1, 64, config_.senders);
        } else if (key == "tls_resumption") {
            const auto flag = Boolean(value);
            if (!flag) {
                Fail("tls_resumption: expected true or false");
            }
            config_.tlsResumption = flag.value_or(true);
        } else if (key == "daily_cap") {
            Number(key, value, 0, 1000000000, config_.dailyCap);
        } else if (key == "max_parts") {
            Number(key, value, 1, 10, config_.maxParts);
        } else if (key == "keep") {
            const std::chrono::seconds keep = Duration(key, value);
            // Zero is exempt from the minimum; it is also what Duration returns after a failure it
            // has already reported.
            if (keep.count() != 0 && keep < std::chrono::hours(48)) {
                // Reports are asked for up to 48 h after a send.
                Fail("keep: at least 2d, so that a message is kept while its report is asked for");
            }
            config_.keep = keep;
        } else if (key == "min_credit") {
            double credit = 0;
            const char* end = value.data() + value.size();
            // from_chars reads "25.5" with a point whatever the locale, but it also accepts "nan"
            // and "inf". Writing the test as !(credit >= 0) catches NaN, for which every
            // comparison is false, and the upper limit catches infinity.
            const auto [at, problem] = std::from_chars(value.data(), end, credit);
            if (value.empty() || problem != std::errc() || at != end || !(credit >= 0) ||
                credit > 1e12) {
                Fail("min_credit: expected a number of at least 0, such as 25.5");
            }
            config_.minCredit = credit;
        } else if (key == "database") {
            NotEmpty(key, value, config_.database);
        } else if (key == "database_url_file") {
            NotEmpty(key, value, config_.databaseUrlFile);
        } else if (key == "relay_name") {
            if (value.empty() || value.size() > 64 ||
                value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-_.") != std::string::npos) {
                Fail("relay_name: 1 to 64 letters, digits, '-', '_' or '.'");
            }
            config_.relayName = value;
        } else if (key == "lease") {
            // An unreadable duration arrives as zero and fails the range test as well, but the
            // first message stands.
            const std::chrono::seconds lease = Duration(key, value);
            if (lease < std::chrono::seconds(2) || lease > std::chrono::seconds(600)) {
                Fail("lease: from 2s to 10m");
            }
            config_.lease = lease;
        } else if (key == "heartbeat") {
            config_.heartbeat = Duration(key, value);  // at least 1s
        } else if (key == "token_file") {
            NotEmpty(key, value, config_.tokenFile);
        } else if (key == "login") {
            NotEmpty(key, value, config_.login);
        } else if (key == "password") {
            NotEmpty(key, value, config_.password);
        } else if (key == "password_file") {
            NotEmpty(key, value, config_.passwordFile);
        } else if (key == "ca_file") {
            NotEmpty(key, value, config_.caFile);
        } else if (key == "gateway") {
            if (!messaging::ParseGateway(value, config_.gatewayHost, config_.gatewayPort)) {
                Fail("gateway: expected HOST, HOST:PORT, [IPv6] or [IPv6]:PORT (port 1 to 65535)");
            }
        }
    }

    std::vector<std::string> Recipients(const std::string& key, const std::string& value) {
        std::vector<std::string> recipients;
        std::size_t start = 0;
        // Ends at the first refused recipient or after the last one. An empty value, a doubled
        // comma or a trailing one yields an empty piece, which Recipient refuses.
        while (error_.empty()) {
            const std::size_t comma = value.find(',', start);
            // Without a further comma the length is npos, so substr takes the rest of the value.
            recipients.push_back(Recipient(
                key,
                Trim(value.substr(start, comma == std::string::npos ? comma : comma - start))));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        return recipients;
    }

    void RouteKey(RouteConfig& route, const std::string& key, const std::string& value) {
        if (key == "recipients") {
            route.recipients = Recipients(key, value);
        } else if (IsSeverityKey(key)) {
            // The part after the dot becomes the map's key, in lower case: "recipients.Warning"
            // fills "warning".
            route.severityRecipients[Lower(key.substr(kSeverityRecipients.size()))] =
                Recipients(key, value);
        } else if (key == "quiet") {
            route.quiet = ParseQuietHours(value);
            if (!route.quiet) {
                Fail("quiet: expected the hours as HH:MM-HH:MM, such as 22:00-07:00");
            }
        } else if (key == "resend_unconfirmed") {
            const auto flag = Boolean(value);
            if (!flag) {
                Fail("resend_unconfirmed: expected true or false");
            }
            route.resendUnconfirmed = flag.value_or(false);
        } else if (key == "template") {
            std::string problem;
            // Parse gives either a template or the reason in `problem`, which is passed on behind
            // the key's name.
            route.alertTemplate = AlertTemplate::Parse(value, problem);
            if (!route.alertTemplate) {
                Fail("template: " + problem);
            }
        } else if (key == "send_resolved") {
            const auto flag = Boolean(value);
            if (!flag) {
                Fail("send_resolved: expected true or false");
            }
            route.sendResolved = flag.value_or(false);
        } else if (key == "rate") {
            route.rate = ParseRate(value);
            if (!route.rate) {
                Fail("rate: expected 'COUNT per DURATION', such as 5 per 10m");
            }
        } else if (key == "fallback") {
            route.fallback = Recipient(key, value);
        } else if (key == "fallback_after") {
            route.fallbackAfter = Duration(key, value);
        } else if (key == "expires_in") {
            route.expiresIn = Duration(key, value);
            // The limit is tested after the value is stored; an excessive one goes no further,
            // because a recorded error keeps the configuration from being handed out.
            if (route.expiresIn > kMaxExpiresIn) {
                Fail("expires_in: at most 7d, the longest a message may wait");
            }
        } else if (key == "retry_window") {
            route.retryWindow = Duration(key, value);
            if (route.retryWindow > kMaxRetryWindow) {
                Fail(
                    "retry_window: at most 1d (keep it shorter than Alertmanager's "
                    "repeat_interval)");
            }
        } else if (key == "time_zone") {
            const std::string problem = TimeZoneProblem(value);
            if (!problem.empty()) {
                Fail("time_zone: " + problem);
            }
            route.timeZone = value;
        }
    }

    std::string path_;
    // A reference, not a copy: the caller's function must outlive the parser.
    const RecipientCheck& checkRecipient_;
    RelayConfig config_;
    std::map<std::string, int> lines_;       // global key → its line
    std::map<std::string, int> routeLines_;  // key of the current route → its line
    int line_ = 0;
    std::string error_;
};

// The first line of a secret file, or nullopt with `error` set.
std::optional<std::string> TokenFrom(const std::string& path, std::string& error) {
    const messaging::SecretFile file = messaging::ReadSecretFile(path, kMaxTokenFileBytes);
    if (!file.error.empty()) {
        error = "token file " + file.error;
        return std::nullopt;
    }
    // Later lines are ignored. Without a newline find gives npos and the whole text is taken; Trim
    // also removes the "\r" of a CRLF file.
    std::string token = Trim(file.text.substr(0, file.text.find('\n')));
    if (token.empty()) {
        error = "token file " + path + ": its first line is empty";
        return std::nullopt;
    }
    return token;
}

// Why `path` cannot serve as a CA file, "" when it holds a PEM certificate.
std::string CaFileProblem(const std::string& path) {
    // Tested first so that a missing or unreadable file is reported with the system's own reason.
    if (access(path.c_str(), R_OK) != 0) {
        return "cannot read the CA file " + path + ": " + std::strerror(errno);
    }
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted, while a folder is
    // refused.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return "the CA file " + path + " is not a regular file";
    }
    const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
    // Stops at the first certificate and does not look at those after it. If the file could not be
    // opened, the pointer is null and the message below is used.
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        file ? PEM_read_bio_X509_AUX(file.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!certificate) {
        return "the CA file " + path +
               " holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")";
    }
    return "";
}

// Why the queue cannot be kept at `database`, "" when it can (as far as can
// be seen without opening it). A missing folder is a problem only when
// `folderNeeded`.
std::string DatabaseProblem(const std::string& database, bool folderNeeded) {
    // "queue.db" gives ".", "/queue.db" gives "/" and "/var/lib/queue.db" gives "/var/lib". The
    // root needs its own case, as the part before its slash is empty.
    const std::size_t slash = database.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : database.substr(0, slash);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        // Only absence is excused, and only when the folder is not needed; another cause, such as
        // a denied permission, is reported either way.
        return folderNeeded || errno != ENOENT
                   ? "the queue's folder " + folder + ": " + std::strerror(errno)
                   : "";
    }
    if (!S_ISDIR(info.st_mode)) {
        return "the queue's folder " + folder + " is not a folder";
    }
    // An empty file passes like a missing one, because SQLite treats it as a new database.
    if (stat(database.c_str(), &info) != 0 || info.st_size == 0) {
        return "";  // made at the start
    }
    if (!S_ISREG(info.st_mode)) {
        return "the queue " + database + " is not a regular file";
    }
    // Compares the first 16 bytes alone. This catches a path that points at some other kind of
    // file, but not damage further into a database.
    std::ifstream file(database, std::ios::binary);
    std::string header(kSqliteHeader.size(), '\0');
    // A file of fewer than 16 bytes fails the read and counts as no database.
    if (!file.read(header.data(), static_cast<std::streamsize>(header.size())) ||
        header != kSqliteHeader) {
        return file.is_open() ? "the queue " + database + " is not an SQLite database"
                              : "cannot read the queue " + database + ": " + std::strerror(errno);
    }
    return "";
}

// The parser belongs to the caller, so that LoadRelayConfig can still ask it for the lines of keys
// afterwards.
LoadedRelayConfig Parse(Parser& parser, std::string_view text) {
    // Left in place, the mark would become part of the first line and spoil its key or header.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        text.remove_prefix(kByteOrderMark.size());
    }
    std::size_t start = 0;
    int number = 0;
    while (start < text.size() && parser.Error().empty()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos) {
            end = text.size();
        }
        // Blank and comment lines are counted too, so the numbers match what an editor shows.
        parser.Line(std::string(text.substr(start, end - start)), ++number);
        start = end + 1;
    }
    parser.Finish();
    LoadedRelayConfig loaded;
    // The result holds either an error or a configuration, not both; LoadRelayConfig keeps to this
    // by resetting the configuration on failure.
    if (!parser.Error().empty()) {
        loaded.error = parser.Error();
    } else {
        loaded.config = parser.Config();
    }
    return loaded;
}

}  // namespace

// The pointer leads into `routes` and is invalid once that vector grows or is destroyed; an
// unknown name gives null. Names are compared with their case.
const RouteConfig* RelayConfig::Route(const std::string& name) const {
    for (const RouteConfig& route : routes) {
        if (route.name == name) {
            return &route;
        }
    }
    return nullptr;
}

bool RelayConfig::ListensOnLoopback() const {
    in_addr v4{};
    if (inet_pton(AF_INET, listen.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return listen == "::1" || listen == "localhost";
}

// Files named by the text are not read here, so with password_file or token_file the path is
// filled in but the password or token is not.
LoadedRelayConfig ParseRelayConfig(const std::string& path, const std::string& text,
                                   const RecipientCheck& checkRecipient) {
    Parser parser(path, checkRecipient);
    return Parse(parser, text);
}

LoadedRelayConfig LoadRelayConfig(const std::string& path, const RecipientCheck& checkRecipient) {
    LoadedRelayConfig loaded;
    const messaging::SecretFile file = messaging::ReadSecretFile(path, kMaxConfigBytes);
    if (!file.error.empty()) {
        loaded.error = file.error;
        return loaded;
    }
    Parser parser(path, checkRecipient);
    loaded = Parse(parser, file.text);
    if (!loaded.config) {
        return loaded;
    }
    // Refers into the optional, so it must not be used after loaded.config.reset(). The branches
    // below build their message first and reset afterwards.
    RelayConfig& config = *loaded.config;
    // Prefixes a message with the key's line, or with the path alone when the key was not given
    // and its default is at fault.
    auto where = [&path, &parser](const char* key) {
        const int line = parser.LineOf(key);
        return line != 0 ? path + ":" + std::to_string(line) + ": " : path + ": ";
    };
    std::string error;
    if (!config.passwordFile.empty()) {
        // Finish has refused a file that gives both forms, so this does not overwrite a password
        // written in the configuration.
        const auto password = messaging::ReadPasswordFile(config.passwordFile, error);
        if (!password) {
            loaded.config.reset();
            loaded.error = where("password_file") + error;
            return loaded;
        }
        config.password = *password;
    }
    if (!config.tokenFile.empty()) {
        const auto token = TokenFrom(config.tokenFile, error);
        if (!token) {
            loaded.config.reset();
            loaded.error = where("token_file") + error;
            return loaded;
        }
        config.token = *token;
    }
    const std::string caProblem = config.caFile.empty() ? "" : CaFileProblem(config.caFile);
    if (!caProblem.empty()) {
        loaded.error = where("ca_file") + caProblem;
        loaded.config.reset();
        return loaded;
    }
    if (config.SharedQueue()) {
        // Its first line only, never shown: it may hold a password.
        const messaging::SecretFile url =
            messaging::ReadSecretFile(config.databaseUrlFile, kMaxTokenFileBytes);
        // After a failed read the error is tested first below, so the empty-line message is left
        // for a file that could be read.
        const std::string first = Trim(url.text.substr(0, url.text.find('\n')));
        if (!url.error.empty() || first.empty()) {
            loaded.error =
                where("database_url_file") + "database URL file " +
                (!url.error.empty() ? url.error
                                    : config.databaseUrlFile + ": its first line is empty");
            loaded.config.reset();
            return loaded;
        }
        config.databaseUrl = first;
    }
    // The default folder is the unit's StateDirectory=, made by systemd at
    // the start; a folder given must be there already.
    const std::string databaseProblem =
        config.SharedQueue() ? ""
                             : DatabaseProblem(config.database, parser.LineOf("database") != 0);
    if (!databaseProblem.empty()) {
        loaded.error = where("database") + databaseProblem;
        loaded.config.reset();
        return loaded;
    }
    // Comes after the token file has been read, because config.token is filled from it above; any
    // earlier, a valid setup would be refused.
    if (!config.ListensOnLoopback() && config.token.empty()) {
        loaded.error =
            where("listen") + "listening beyond loopback needs a bearer token: set token_file";
        loaded.config.reset();
    }
    return loaded;
}

}  // namespace kalvex::relay
