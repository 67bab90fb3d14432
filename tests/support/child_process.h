// Programs run by the tests: started with their own arguments and
// environment, their standard output and error captured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvex::test {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Finished {
    int exitStatus = -1;  // WEXITSTATUS, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs `argv` to its end (the proxy variables are always removed).
Finished RunProgram(const std::vector<std::string>& argv, const EnvChanges& env = {});

// A program that runs in the background until Stop(): its standard output is
// read line by line on demand, its standard error collected.
class RunningProgram {
  public:
    RunningProgram(const std::vector<std::string>& argv, const EnvChanges& env = {});
    ~RunningProgram();  // stops it (SIGTERM, then SIGKILL) if still running
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The next line of standard output, without its line break; nullopt when
    // the output ends or nothing arrives within `timeoutMs`.
    std::optional<std::string> ReadLine(int timeoutMs);
    // Sends SIGTERM, waits for the end and returns WEXITSTATUS (-1 otherwise).
    int Stop();
    // Sends SIGKILL and waits for the end: a crash, as far as the program can tell.
    void Kill();
    // The process id while it runs, -1 after.
    pid_t Pid() const { return pid_; }
    // Standard error up to now (complete after Stop()).
    std::string Errors();

  private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string outBuffer_;
    std::string err_;
    std::thread errReader_;
};

// The value of field `name` ("port", "ca", "ui") of the sandbox's ready line,
// "kalvex-sandbox ready port=<N> ca=<path> ui=http://<address>:<N>/", in
// whatever order its fields come; "" when it has none.
std::string ReadyField(const std::string& line, const std::string& name);

// The gateway sandbox, started on `port` (0: an ephemeral one) with its CA
// and certificate in `stateDir` (empty: a fresh temporary directory), ready
// once the constructor returns.
class Sandbox {
  public:
    explicit Sandbox(std::uint16_t port = 0, std::vector<std::string> extraArgs = {},
                     const EnvChanges& env = {}, std::string stateDir = {});
    // Stops the sandbox; removes the state directory if it made it.
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    std::uint16_t Port() const { return port_; }
    const std::string& CaFile() const { return caFile_; }
    // The inbox's address from the ready line, "http://127.0.0.1:<N>/", and its port.
    const std::string& UiUrl() const { return uiUrl_; }
    std::uint16_t UiPort() const { return uiPort_; }
    RunningProgram& Program() { return program_; }

  private:
    bool ownsStateDir_ = false;
    std::string stateDir_;
    RunningProgram program_;
    std::uint16_t port_ = 0;
    std::string caFile_;
    std::string uiUrl_;
    std::uint16_t uiPort_ = 0;
};

}  // namespace kalvex::test
