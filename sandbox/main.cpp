// KalvexSandbox: the local gateway sandbox. Prints one ready line once it
// listens and serves until SIGTERM or SIGINT.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway.h"
#include "gateway_routes.h"
#include "inbox/inbox.h"
#include "options.h"
#include "request_log.h"
#include "server/server.h"
#include "server/stop_signals.h"
#include "state/state.h"
#include "tls_files.h"

namespace {

using namespace kalvex::sandbox;
namespace server = kalvex::server;

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// Writes the port number to `path` through a temporary file and a rename, so
// that a reader sees either no file or the whole number.
void WriteReadyFile(const std::string& path, int port) {
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot rename " + temporary + " to " + path);
    }
}

// Room for the server's cap on open connections: the soft limit on
// descriptors is raised as far as the hard limit allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void LogRequest(const server::RequestRecord& record) {
    const std::string line = RequestLogLine(std::chrono::system_clock::now(), record.method,
                                            record.route, record.status, record.outcome);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// A request to the gateway's port that the server answered itself (no
// route, a limit, a malformed request), for the inbox's request log.
void LogRefusedRequest(state::RequestLog& log, const server::RequestRecord& record) {
    state::RequestEntry entry;
    entry.time = std::chrono::system_clock::now();
    entry.method = record.method;
    entry.route = record.route;
    entry.outcome = record.status == 404 || record.status == 405 ? "http_error" : "malformed";
    entry.result = record.outcome;
    if (record.status != 0) {
        entry.httpStatus = record.status;
    }
    log.Add(std::move(entry));
}

// The order of stopping: no thread outlives what it posts to. Once the
// server's threads have ended, the announcer (which posts to the inbox) and
// then the inbox's hub (which posts to the server's connections) stop.
struct StopInOrder {
    state::State& state;
    inbox::Inbox& inbox;
    StopInOrder(const StopInOrder&) = delete;
    StopInOrder& operator=(const StopInOrder&) = delete;
    ~StopInOrder() {
        state.Stop();
        inbox.Stop();
    }
};

// An address a client on this machine can reach `listenAddress` at: the
// loopback address for one that stands for every interface.
std::string ClientAddress(const std::string& listenAddress) {
    if (listenAddress == "0.0.0.0" || listenAddress.empty()) {
        return "127.0.0.1";
    }
    if (listenAddress == "::" || listenAddress == "[::]") {
        return "::1";
    }
    return listenAddress;
}

// `address` as the host of a URL: an IPv6 address in brackets.
std::string UrlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

server::ServerLimits LimitsFrom(const Options& options) {
    server::ServerLimits limits;
    limits.handshake = options.handshakeTimeout;
    limits.head = options.headTimeout;
    limits.body = options.bodyTimeout;
    limits.idle = options.idleTimeout;
    return limits;
}

GatewaySettings SettingsFrom(const Options& options) {
    GatewaySettings settings;
    settings.accounts = AccountsFromEnvironment();
    settings.initialCredit = options.credit;
    settings.price = options.price;
    settings.deliveryDelay = options.deliveryDelay;
    settings.slowAnswerDelay = options.slowAnswerDelay;
    return settings;
}

int Run(const Options& options) {
    GatewaySettings settings = SettingsFrom(options);

    // The generated files live in --state-dir, or in a directory of this
    // run that goes away at exit.
    std::optional<FreshDirectory> freshDirectory;
    TlsFiles tls;
    if (!options.certFile.empty()) {
        tls = {options.caFile.empty() ? options.certFile : options.caFile, options.certFile,
               options.keyFile};
    } else if (!options.stateDir.empty()) {
        tls = GenerateTlsFiles(options.stateDir);
    } else {
        freshDirectory.emplace();
        tls = GenerateTlsFiles(freshDirectory->Path());
    }

    // The handlers outlive the server that calls them.
    state::State state({options.dbFile, options.keep});
    inbox::AccessRule access;
    access.token = InboxToken(options);
    if (options.allowRemote) {
        access.hostNames = options.allowedHosts;
        for (const char* loopback : {"localhost", "127.0.0.1", "::1"}) {
            access.hostNames.emplace_back(loopback);
        }
    }
    inbox::Inbox inbox(state, std::move(access));
    Gateway gateway(std::move(settings), state.MessageStore(), state.Faults());
    server::Router routes;
    AddGatewayRoutes(routes, gateway, state.Requests());
    std::atomic<int> gatewayPort{-1};  // set before the server runs
    const bool quiet = options.quiet;
    server::Server server(LimitsFrom(options),
                          [&state, &gatewayPort, quiet](const server::RequestRecord& record) {
                              if (record.byServer && record.port == gatewayPort) {
                                  LogRefusedRequest(state.Requests(), record);
                              }
                              if (!quiet) {
                                  LogRequest(record);
                              }
                          });
    // Declared after the server, so that it runs before the server goes,
    // also when something below throws.
    const StopInOrder stopping{state, inbox};
    state.Start();
    const int port = server.AddListener(options.listenAddress, options.port, std::move(routes),
                                        server::MakeTlsContext(tls.certFile, tls.keyFile));
    gatewayPort = port;
    server::Router inboxRoutes;
    inbox.AddRoutes(inboxRoutes);
    const int uiPort =
        server.AddListener(options.listenAddress, options.uiPort, std::move(inboxRoutes));

    if (!options.readyFile.empty()) {
        WriteReadyFile(options.readyFile, port);
    }
    std::cout << "kalvex-sandbox ready port=" << port << " ca=" << tls.caFile << " ui=http://"
              << UrlHost(ClientAddress(options.listenAddress)) << ":" << uiPort << "/" << std::endl;

    {
        server::StopSignalWatcher watcher([&server] { server.Stop(); });
        server.Run();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Before any thread exists, so that all of them inherit the mask.
        server::BlockStopSignals();
        std::signal(SIGPIPE, SIG_IGN);
        RaiseDescriptorLimit();
    } catch (const std::exception& error) {
        std::cerr << "KalvexSandbox: " << error.what() << '\n';
        return kExitFailure;
    }

    Options options;
    try {
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const OptionsError& error) {
        std::cerr << "KalvexSandbox: " << error.what() << '\n';
        return kExitUsage;
    }
    if (options.help) {
        std::cout << HelpText();
        return 0;
    }

    try {
        return Run(options);
    } catch (const OptionsError& error) {
        std::cerr << "KalvexSandbox: " << error.what() << '\n';
        return kExitUsage;
    } catch (const std::exception& error) {
        std::cerr << "KalvexSandbox: " << error.what() << '\n';
        return kExitFailure;
    }
}
