#include "options.h"

#include <cstdlib>
#include <functional>
#include <optional>

namespace kalvex::sandbox {
namespace {

constexpr char kAccountsVariable[] = "KALVEX_SANDBOX_ACCOUNTS";
constexpr char kDefaultAccounts[] = "kiwi:kiwi";

// Digits only, at most `max`; nullopt otherwise.
std::optional<long long> ParseCount(const std::string& text, long long max) {
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value > max) {
        return std::nullopt;
    }
    return value;
}

struct OptionRule {
    const char* name;
    bool takesValue;
    // Applies the value; false when the value is not acceptable.
    std::function<bool(Options&, const std::string&)> apply;
};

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
    constexpr long long kMaxMilliseconds = 7LL * 24 * 3600 * 1000;
    const std::optional<long long> count = ParseCount(value, kMaxMilliseconds);
    if (count) {
        field = std::chrono::milliseconds(*count);
    }
    return count.has_value();
}

// A deadline: at least 1 ms.
bool SetTimeout(std::chrono::milliseconds& field, const std::string& value) {
    return SetMilliseconds(field, value) && field.count() > 0;
}

const std::vector<OptionRule>& Rules() {
    static const std::vector<OptionRule> kRules = {
        {"--listen", true,
         [](Options& o, const std::string& v) { return SetText(o.listenAddress, v); }},
        {"--port", true,
         [](Options& o, const std::string& v) {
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
             o.help = true;
             return true;
         }},
    };
    return kRules;
}

const OptionRule* FindRule(const std::string& name) {
    for (const OptionRule& rule : Rules()) {
        if (name == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

void CheckCombination(const Options& options) {
    if (options.certFile.empty() != options.keyFile.empty()) {
        throw OptionsError("--cert and --key must be given together");
    }
    if (!options.caFile.empty() && options.certFile.empty()) {
        throw OptionsError("--ca needs --cert and --key");
    }
    if (!options.stateDir.empty() && !options.certFile.empty()) {
        throw OptionsError("--state-dir cannot be combined with --cert");
    }
    if (!options.allowRemote && !IsLoopbackAddress(options.listenAddress)) {
        throw OptionsError("--listen needs a loopback address unless --allow-remote is given");
    }
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const OptionRule* rule = argument.rfind("--", 0) == 0 ? FindRule(name) : nullptr;
        if (rule == nullptr) {
            // The argument itself is not repeated: it may be a mistyped secret.
            throw OptionsError("unknown argument at position " + std::to_string(i + 1) +
                               " (see --help)");
        }
        std::string value;
        if (equals != std::string::npos) {
            if (!rule->takesValue) {
                throw OptionsError(name + " takes no value");
            }
            value = argument.substr(equals + 1);
        } else if (rule->takesValue) {
            if (i + 1 == arguments.size()) {
                throw OptionsError(name + " needs a value");
            }
            value = arguments[++i];
        }
        if (!rule->apply(options, value)) {
            throw OptionsError("invalid value for " + name);
        }
        if (options.help) {
            return options;
        }
    }
    CheckCombination(options);
    return options;
}

Accounts AccountsFromEnvironment() {
    const char* list = std::getenv(kAccountsVariable);
    try {
        return Accounts::Parse(list != nullptr ? list : kDefaultAccounts);
    } catch (const AccountsError& error) {
        throw OptionsError(std::string(kAccountsVariable) + ": " + error.what());
    }
}

std::string HelpText() {
    return R"(Usage: KalvexSandbox [options]

A local stand-in for the SMS gateway: an HTTPS service on loopback that speaks
the gateway's XML protocol, for tests, demos and trying the client library
without an account.

Options (also written as --name=value):
  --listen ADDR            address to listen on (default 127.0.0.1); only
                           loopback addresses unless --allow-remote is given
  --allow-remote           allow a non-loopback --listen address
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
