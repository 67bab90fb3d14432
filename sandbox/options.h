// The sandbox's command line. Passwords never come from it: accounts are
// read from the environment (see AccountsFromEnvironment).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts.h"
#include "server/host_names.h"
#include "state/money.h"

namespace kalvex::sandbox {

using state::Cents;
using state::ParseMoney;

// Thrown for a command line that cannot be used. Its text names the option,
// never the value given to it.
class OptionsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string listenAddress = "127.0.0.1";
    int port = 18443;  // 0: any free port
    bool allowRemote = false;
    // With allowRemote: the Host names the inbox answers besides loopback
    // ones (lower case), and the file holding the inbox's token.
    std::vector<std::string> allowedHosts;
    std::string tokenFile;
    std::string stateDir;  // empty: a fresh directory under $TMPDIR
    std::string certFile;  // with keyFile: serve this certificate instead of generating one
    std::string keyFile;
    std::string caFile;  // what clients should trust when certFile is given
    Cents credit = 10000;
    Cents price = 125;
    std::chrono::milliseconds deliveryDelay{12000};
    std::chrono::milliseconds slowAnswerDelay{3000};
    std::size_t keep = 100000;  // accepted messages kept; the oldest go first
    // Per-connection deadlines (see the server's limits).
    std::chrono::milliseconds handshakeTimeout{10000};
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds bodyTimeout{30000};
    std::chrono::milliseconds idleTimeout{30000};
    std::string readyFile;
    std::string dbFile;  // empty: messages and credits live in memory
    int uiPort = 18480;  // the inbox's plain-HTTP port; 0: any free port
    bool quiet = false;
    bool help = false;
};

// Reads the arguments after the program name. Both "--name value" and
// "--name=value" are accepted.
Options ParseOptions(const std::vector<std::string>& arguments);

using server::IsLoopbackAddress;

// The accounts named by KALVEX_SANDBOX_ACCOUNTS, or kiwi/kiwi when it is unset.
Accounts AccountsFromEnvironment();

// With --allow-remote, the inbox's token: the first line of --token-file,
// else KALVEX_SANDBOX_TOKEN; OptionsError when neither gives one (or one
// shorter than 16 characters). nullopt without --allow-remote.
std::optional<std::string> InboxToken(const Options& options);

// The text printed for --help.
std::string HelpText();

}  // namespace kalvex::sandbox
