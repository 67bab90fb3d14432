// The relay as a process for the tests: a configuration aimed at a gateway
// peer (the sandbox or a test peer) in a scratch directory, kalvex-smsd
// started on a free port and ready once its ready line came, plain-HTTP
// requests to it and to the sandbox's inbox, and waiting for a state.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace kalvex::test {

struct HttpAnswer {
    long status = 0;  // 0: no answer (the connection failed)
    std::string body;
    std::vector<std::string> headers;  // "Name: value" lines
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
    bool HasHeader(const std::string& line) const;
};

// One plain-HTTP request, its body sent as JSON unless `headers` give a
// Content-Type ("Content-Type:" sends none).
HttpAnswer Http(const std::string& method, const std::string& url, const std::string& body = "",
                const std::vector<std::string>& headers = {});

// Calls `done` until it is true or `timeout` passes; true when it came true.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct RelaySetup {
    RelaySetup(std::string dir_, std::uint16_t gatewayPort_, std::string caFile_,
               std::string extraConfig_ = "", std::vector<std::string> args_ = {})
        : dir(std::move(dir_)),
          gatewayPort(gatewayPort_),
          caFile(std::move(caFile_)),
          extraConfig(std::move(extraConfig_)),
          args(std::move(args_)) {}

    std::string dir;  // scratch directory: configuration, password, queue
    std::uint16_t gatewayPort = 0;
    std::string caFile;
    std::string extraConfig;           // lines after the global ones (more keys, routes)
    std::vector<std::string> args;     // more command-line arguments
    std::string databaseDir;           // where the queue is; "" = dir
    std::vector<std::string> wrapper;  // a command the program runs under (unshare ...)
    std::string program;               // another kalvex-smsd (a benchmark's); "" = this build's
    EnvChanges env;                    // the program's environment changed
};

class Relay {
  public:
    // Writes the configuration; Start() runs the program.
    explicit Relay(RelaySetup setup);
    ~Relay();

    // Starts kalvex-smsd and waits for its ready line; false when none came.
    bool Start();
    // SIGTERM; its exit status.
    int Stop();
    // SIGKILL.
    void Kill();
    bool Running() const { return program_ != nullptr; }
    // The process id while it runs, -1 otherwise.
    pid_t Pid() const { return program_ ? program_->Pid() : -1; }

    std::string ConfigFile() const { return setup_.dir + "/smsd.conf"; }
    // The configuration file written anew with `extraConfig` (a reload's).
    void Rewrite(const std::string& extraConfig);
    std::string Database() const {
        return (setup_.databaseDir.empty() ? setup_.dir : setup_.databaseDir) + "/queue.db";
    }
    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const;
    // Standard error of the last run so far.
    std::string Errors();

    // POST /api/v1/messages.
    HttpAnswer Post(const nlohmann::json& body, const std::vector<std::string>& headers = {});
    // GET /api/v1/messages/{id} as JSON (null when it fails).
    nlohmann::json Message(std::int64_t id);
    // Waits until message `id` is in one of `states`; its last view.
    nlohmann::json WaitForState(std::int64_t id, const std::vector<std::string>& states,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  private:
    RelaySetup setup_;
    std::unique_ptr<RunningProgram> program_;
    std::uint16_t port_ = 0;
    std::string lastErrors_;
};

// The sandbox's arguments for the relay's tests: deliveries after 300 ms, no request log.
extern const std::vector<std::string> kSandboxArgs;

// The first id of a 202 answer's "ids"; 0 when it has none.
std::int64_t FirstId(const HttpAnswer& answer);

// The row ids of an answer (202 of the API, 200 of the webhook).
std::vector<std::int64_t> Ids(const HttpAnswer& answer);

// A sample's value in the relay's metrics text ("-1" when it is not there).
double Metric(const Relay& relay, const std::string& sample);

// How many times `part` is in `text` (a log's lines, say).
std::size_t Lines(const std::string& text, const std::string& part);

// An Alertmanager notification (webhook version 4) of one firing alert
// `name` on instance db1, grouped by its name.
nlohmann::json FiringNotification(const std::string& name);

// Where a sandbox on state folder `stateDir` listened before it stopped: a
// gateway that is down, to be started again on the same port and CA.
struct StoppedGateway {
    std::uint16_t port = 0;
    std::string caFile;
};
StoppedGateway StopAfterStart(const std::string& stateDir);

// The sandbox's stored messages for `recipient` ("" all), newest first.
nlohmann::json InboxMessages(const Sandbox& sandbox, const std::string& recipient = "");

}  // namespace kalvex::test
