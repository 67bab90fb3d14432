// KalvexSandbox: the local gateway sandbox. Prints one ready line once it
// listens and serves until SIGTERM or SIGINT.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway.h"
#include "options.h"
#include "server.h"
#include "stop_signals.h"
#include "tls_files.h"

namespace {

using namespace kalvex::sandbox;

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

    inbox::Store store(inbox::StoreSettings{options.dbFile});
    inbox::FaultSwitch faults;
    Gateway gateway(std::move(settings), store, faults);
    SandboxServer server(gateway, tls, !options.quiet);
    const int port = server.Listen(options.listenAddress, options.port);

    if (!options.readyFile.empty()) {
        WriteReadyFile(options.readyFile, port);
    }
    std::cout << "kalvex-sandbox ready port=" << port << " ca=" << tls.caFile << std::endl;

    bool served = false;
    {
        StopSignalWatcher watcher([&server] { server.Stop(); });
        served = server.Serve();
    }
    return served ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Before any thread exists, so that all of them inherit the mask.
        BlockStopSignals();
        std::signal(SIGPIPE, SIG_IGN);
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
