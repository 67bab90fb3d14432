// Parsing the sandbox's command line and the accounts variable, and its help.
#include "options.h"

#include "server/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

namespace kalvex::sandbox {
namespace {

// Turns the command line into an Options value and reads the accounts and the inbox's token from
// the environment or a file. A table pairs each option with a function that checks and stores its
// value; ParseOptions registers the table with CLI11, parses, and then checks the options against
// each other. CLI11's exceptions become OptionsError, so that callers handle one type. The token
// is fetched separately, from finished Options, because allowRemote and tokenFile decide whether
// and where it is read.
constexpr char kAccountsVariable[] = "KALVEX_SANDBOX_ACCOUNTS";
constexpr char kDefaultAccounts[] = "kiwi:kiwi";
constexpr char kTokenVariable[] = "KALVEX_SANDBOX_TOKEN";

// Digits only, at most `max`; nullopt otherwise.
std::optional<long long> ParseCount(const std::string& text, long long max) {
    // The length test bounds the number before it is converted. The largest limit used here,
    // 604800000, has nine digits, so only zero padding loses a valid number: 0000000018443 has 13
    // characters and is refused.
    return text.size() > 12 ? std::nullopt : server::WholeNumber(text, max);
}

// One row of the option table. Without takesValue the option is a bare flag and apply gets an
// empty string; ParseOptions looks at repeatable first, so a repeatable row takes values whatever
// takesValue says.
struct OptionRule {
    const char* name;
    bool takesValue;
    // Applies the value; false when the value is not acceptable.
    std::function<bool(Options&, const std::string&)> apply;
    bool repeatable = false;  // every value counts, not only the last
};

// An empty value is refused because an empty field means "not given" later on: "--cert=" would
// otherwise look like no --cert at all. The field is overwritten even then, but ParseOptions
// throws and its Options are dropped.
bool SetText(std::string& field, const std::string& value) {
    field = value;
    return !value.empty();
}

bool SetMoney(Cents& field, const std::string& value) {
    const std::optional<Cents> amount = ParseMoney(value);
    if (amount) {
        field = *amount;
    }
    return amount.has_value();
}

bool SetMilliseconds(std::chrono::milliseconds& field, const std::string& value) {
    // One week, 604800000 ms; exactly a week is still accepted.
    constexpr long long kMaxMilliseconds = 7LL * 24 * 3600 * 1000;
    const std::optional<long long> count = ParseCount(value, kMaxMilliseconds);
    if (count) {
        field = std::chrono::milliseconds(*count);
    }
    return count.has_value();
}

// A deadline: at least 1 ms.
bool SetTimeout(std::chrono::milliseconds& field, const std::string& value) {
    // The right side reads what the left side has just stored, so the order matters: "0" parses,
    // is stored and is then refused.
    return SetMilliseconds(field, value) && field.count() > 0;
}

const std::vector<OptionRule>& Rules() {
    // Built on the first call and kept until exit, so the references to its rows that ParseOptions
    // captures stay valid. A new option needs a row here, a field in Options and its lines in
    // HelpText.
    static const std::vector<OptionRule> kRules = {
        {"--listen", true,
         [](Options& o, const std::string& v) { return SetText(o.listenAddress, v); }},
        {"--port", true,
         [](Options& o, const std::string& v) {
             // 65535 is the highest TCP port. 0 passes too and asks for any free port, so the
             // result is tested with has_value() and not by its value.
             const std::optional<long long> port = ParseCount(v, 65535);
             o.port = port ? static_cast<int>(*port) : o.port;
             return port.has_value();
         }},
        {"--ui-port", true,
         [](Options& o, const std::string& v) {
             const std::optional<long long> port = ParseCount(v, 65535);
             o.uiPort = port ? static_cast<int>(*port) : o.uiPort;
             return port.has_value();
         }},
        {"--db", true, [](Options& o, const std::string& v) { return SetText(o.dbFile, v); }},
        {"--allow-remote", false,
         [](Options& o, const std::string&) {
             o.allowRemote = true;
             return true;
         }},
        {"--allow-host", true,
         [](Options& o, const std::string& v) {
             // Host names compare without regard to case, so "Box.Local" is kept as "box.local". A
             // port, a scheme, a path or an IPv6 address is refused through its ':' or '/':
             // "box:18480" fails.
             const std::string name = server::AsciiLower(v);
             o.allowedHosts.push_back(name);
             return !name.empty() && name.find_first_of(":/ ") == std::string::npos;
         },
         true},
        {"--token-file", true,
         [](Options& o, const std::string& v) { return SetText(o.tokenFile, v); }},
        {"--state-dir", true,
         [](Options& o, const std::string& v) { return SetText(o.stateDir, v); }},
        {"--cert", true, [](Options& o, const std::string& v) { return SetText(o.certFile, v); }},
        {"--key", true, [](Options& o, const std::string& v) { return SetText(o.keyFile, v); }},
        {"--ca", true, [](Options& o, const std::string& v) { return SetText(o.caFile, v); }},
        {"--credit", true, [](Options& o, const std::string& v) { return SetMoney(o.credit, v); }},
        {"--price", true, [](Options& o, const std::string& v) { return SetMoney(o.price, v); }},
        {"--delivery-delay-ms", true,
         [](Options& o, const std::string& v) { return SetMilliseconds(o.deliveryDelay, v); }},
        {"--slow-ms", true,
         [](Options& o, const std::string& v) { return SetMilliseconds(o.slowAnswerDelay, v); }},
        {"--keep", true,
         [](Options& o, const std::string& v) {
             const std::optional<long long> keep = ParseCount(v, 100000000);
             o.keep = keep ? static_cast<std::size_t>(*keep) : o.keep;
             // Zero parses as a count but is refused here, so at least one message is kept.
             return keep.has_value() && *keep > 0;
         }},
        {"--handshake-timeout-ms", true,
         [](Options& o, const std::string& v) { return SetTimeout(o.handshakeTimeout, v); }},
        {"--head-timeout-ms", true,
         [](Options& o, const std::string& v) { return SetTimeout(o.headTimeout, v); }},
        {"--body-timeout-ms", true,
         [](Options& o, const std::string& v) { return SetTimeout(o.bodyTimeout, v); }},
        {"--idle-timeout-ms", true,
         [](Options& o, const std::string& v) { return SetTimeout(o.idleTimeout, v); }},
        {"--ready-file", true,
         [](Options& o, const std::string& v) { return SetText(o.readyFile, v); }},
        {"--quiet", false,
         [](Options& o, const std::string&) {
             o.quiet = true;
             return true;
         }},
        {"--help", false,
         [](Options& o, const std::string&) {
             // Only sets the field; parsing goes on, so an unknown argument beside --help is still
             // an error.
             o.help = true;
             return true;
         }},
    };
    return kRules;
}

// Runs on the finished Options, so the order of the arguments does not matter. An empty string
// stands for an option that was not given.
void CheckCombination(const Options& options) {
    if (options.certFile.empty() != options.keyFile.empty()) {
        throw OptionsError("--cert and --key must be given together");
    }
    if (!options.caFile.empty() && options.certFile.empty()) {
        throw OptionsError("--ca needs --cert and --key");
    }
    // Run takes the --cert branch first and would silently ignore the directory.
    if (!options.stateDir.empty() && !options.certFile.empty()) {
        throw OptionsError("--state-dir cannot be combined with --cert");
    }
    if (!options.allowRemote && !IsLoopbackAddress(options.listenAddress)) {
        throw OptionsError("--listen needs a loopback address unless --allow-remote is given");
    }
    // Both are read only under allowRemote; the error tells the user instead of dropping them
    // unnoticed.
    if (!options.allowRemote && (!options.allowedHosts.empty() || !options.tokenFile.empty())) {
        throw OptionsError("--allow-host and --token-file need --allow-remote");
    }
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    CLI::App app("KalvexSandbox");
    app.set_help_flag();  // HelpText() is the help
    for (const OptionRule& rule : Rules()) {
        const std::string name = rule.name;
        // Holds references to `options` and the table's row, which both outlive the call to
        // app.parse() that runs it. A refused value must leave as a CLI::ValidationError, the one
        // type whose text is passed on below.
        const auto apply = [&options, &rule, name](const std::string& value) {
            if (!rule.apply(options, value)) {
                // The value is not repeated: it may be a mistyped secret.
                throw CLI::ValidationError("invalid value for " + name);
            }
        };
        if (rule.repeatable) {
            app.add_option_function<std::vector<std::string>>(
                name, [apply](const std::vector<std::string>& values) {
                    for (const std::string& value : values) {
                        apply(value);
                    }
                });
        } else if (rule.takesValue) {
            // With TakeLast, "--port 1 --port 2" gives 2, and only that last value reaches apply.
            // CLI11's default for a repeated single-value option is an error.
            app.add_option_function<std::string>(name, apply)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        } else {
            // Without the override "--quiet=false" is refused; otherwise CLI11 would read a value
            // for the flag.
            app.add_flag_callback(name, [apply] { apply(""); })->disable_flag_override();
        }
    }
    // CLI11's parse() for a vector takes the arguments from the back, so they must be reversed. In
    // the given order "--port 5" would be read as "5 --port".
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ValidationError& error) {
        // The text comes from apply above and names only the option. This handler and the next
        // must stand before the one for ParseError, which is the base class of both.
        throw OptionsError(error.what());
    } catch (const CLI::ExtrasError&) {
        throw OptionsError("unknown argument (see --help)");
    } catch (const CLI::ParseError&) {
        // CLI11's own texts may quote what was given.
        throw OptionsError("an option lacks its value or has one it takes none of (see --help)");
    }
    // Skipped for help, so that "--help --cert a.pem" prints the help instead of complaining about
    // the missing --key.
    if (!options.help) {
        CheckCombination(options);
    }
    return options;
}

Accounts AccountsFromEnvironment() {
    const char* list = std::getenv(kAccountsVariable);
    try {
        // getenv gives null only for an unset variable. One that is set but empty goes to Parse as
        // an empty list and does not get the default account.
        return Accounts::Parse(list != nullptr ? list : kDefaultAccounts);
    } catch (const AccountsError& error) {
        // As an OptionsError it makes the program exit with the usage status, like a bad option.
        throw OptionsError(std::string(kAccountsVariable) + ": " + error.what());
    }
}

std::optional<std::string> InboxToken(const Options& options) {
    // The number also stands in the error text below and in HelpText; change all three together.
    constexpr std::size_t kShortestToken = 16;
    if (!options.allowRemote) {
        return std::nullopt;
    }
    std::string token;
    if (!options.tokenFile.empty()) {
        std::ifstream file(options.tokenFile);
        // getline drops the newline and fails on an empty file. An empty first line reads well but
        // gives an empty token, which the length check refuses. The variable is not consulted once
        // a file is named.
        if (!file || !std::getline(file, token)) {
            throw OptionsError("cannot read the token from --token-file");
        }
    } else if (const char* variable = std::getenv(kTokenVariable)) {
        token = variable;
    } else {
        throw OptionsError(
            std::string("--allow-remote needs the inbox's token in --token-file or ") +
            kTokenVariable);
    }
    // Drops the '\r' of a file with CRLF line ends and trailing spaces; leading spaces and tabs
    // stay. Trimming comes before the length check, so 15 characters and a space count as 15 and
    // are refused.
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) {
        token.pop_back();
    }
    if (token.size() < kShortestToken) {
        throw OptionsError("the inbox's token must have at least 16 characters");
    }
    return token;
}

std::string HelpText() {
    // The defaults are written out by hand and must follow those in Options: credit 10000 is shown
    // as 100.00 and price 125 as 1.25. The text must not contain a closing parenthesis followed
    // directly by a quote, which would end the raw string.
    return R"(Usage: KalvexSandbox [options]

A local stand-in for the SMS gateway: an HTTPS service on loopback that speaks
the gateway's XML protocol, for tests, demos and trying the client library
without an account.

Options (also written as --name=value):
  --listen ADDR            address to listen on (default 127.0.0.1); only
                           loopback addresses unless --allow-remote is given
  --allow-remote           allow a non-loopback --listen address; the inbox
                           then asks for a token (--token-file, or the
                           variable KALVEX_SANDBOX_TOKEN), as a Bearer header
                           or through the page's login form
  --allow-host NAME        with --allow-remote: a Host name the inbox answers
                           besides loopback names (repeatable)
  --token-file FILE        with --allow-remote: the file whose first line is
                           the inbox's token (at least 16 characters)
  --port N                 port to listen on (default 18443; 0: any free port)
  --ui-port N              port of the inbox: web page and JSON API over plain
                           HTTP on the --listen address (default 18480; 0: any)
  --db FILE                keep messages, ids and credits in this SQLite file
                           across restarts (default: in memory)
  --state-dir DIR          where the generated CA and server certificate are
                           written: DIR/ca.pem (trust this), DIR/server.pem,
                           DIR/server.key (default: a fresh directory under
                           $TMPDIR, removed again at exit)
  --cert FILE --key FILE   serve this certificate and key instead
  --ca FILE                with --cert: the file clients should trust, as
                           reported in the ready line (default: the --cert file)
  --credit AMOUNT          starting credit of each account (default 100.00)
  --price AMOUNT           price of one message (default 1.25)
  --delivery-delay-ms N    time from sending to delivery (default 12000)
  --slow-ms N              delay of the slow-answer recipient (default 3000)
  --keep N                 messages kept, in memory or in the --db file
                           (default 100000); the oldest are removed first
  --handshake-timeout-ms N deadline of a TLS handshake (default 10000)
  --head-timeout-ms N      deadline of a request's head (default 10000)
  --body-timeout-ms N      deadline of a request's body (default 30000)
  --idle-timeout-ms N      how long a kept-alive connection may stay idle
                           (default 30000)
  --ready-file FILE        also write the port number to FILE once listening
  --quiet                  no request log on stderr
  --help                   this text

Accounts: the environment variable KALVEX_SANDBOX_ACCOUNTS holds
"login:password[,login:password...]" (the password is everything after the
first colon; it cannot contain a comma). Unset: one account kiwi/kiwi.
Passwords are never taken from the command line.

Once listening, one line is printed to stdout:
  kalvex-sandbox ready port=<N> ca=<path of the CA certificate> ui=http://<address>:<N>/

Magic recipients (any written form, e.g. 600000001, +420600000001):
  600000001  accepted, never delivered (report status stays 2)
  600000002  accepted; from its delivery time on, the report is a refusal
  600000003  accepted, the send answer is held back by --slow-ms
  600000004  the send request is answered with HTTP 500
  600000005  on the direct batch endpoint: status 500 (temporary problem)

SIGTERM or SIGINT stops the sandbox; it then exits with status 0.
)";
}

}  // namespace kalvex::sandbox
