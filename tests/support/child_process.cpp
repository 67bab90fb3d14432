// Starting a program with its arguments and environment, and capturing its output.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// Starts programs with fork and execve, with standard output and standard error each on its own
// pipe. One entry point runs a program to its end and returns both outputs with the exit status.
// Another keeps it running, reads its output line by line and collects its errors on a background
// thread that is joined once the process has been reaped. The sandbox wrapper builds on the
// latter: it waits for a ready line, takes ports and paths from it, and on destruction stops the
// program before removing a state directory it made itself.
extern char** environ;

namespace kalvex::test {
namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
    EnvChanges all = changes;
    // emplace leaves an existing key alone, so a proxy variable that the caller sets keeps its
    // value, while the others are dropped from the inherited environment.
    for (const char* name : kProxyVariables) {
        all.emplace(name, std::nullopt);
    }
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // A name listed in the changes is skipped here whether it is to be removed or replaced;
        // the loop below adds the new values, so no name is both inherited and set.
        if (all.count(text.substr(0, text.find('='))) == 0) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : all) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

// The pointers borrow the strings' own buffers, so the vector must outlive them unchanged. The
// closing null is the end marker execve needs.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Starts `argv` with its standard output and error on two new pipes.
pid_t Spawn(std::vector<std::string> argv, const EnvChanges& changes, int& outFd, int& errFd) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // Built before the fork because allocating memory is not async-signal-safe in the child.
    std::vector<std::string> env = ChildEnvironment(changes);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> envPointers = Pointers(env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The child ends with the thread
        // that started it (the tests start programs from their main thread), also
        // when the test process is killed or aborts.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that case.
        if (getppid() != parent) {
            _exit(127);
        }
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        // The copies made by dup2 lose the close-on-exec flag and survive execve, while the
        // original pipe descriptors close there.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        _exit(127);
    }
    // The parent must give up its write ends, or reading the pipes would never reach end of file.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(errno));
    }
    outFd = out[0];
    errFd = err[0];
    return pid;
}

std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Returns -1 for a program ended by a signal, and retries when the wait itself is interrupted.
int WaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Finished RunProgram(const std::vector<std::string>& argv, const EnvChanges& env) {
    int outFd = -1;
    int errFd = -1;
    const pid_t pid = Spawn(argv, env, outFd, errFd);
    Finished finished;
    // Both pipes are drained at the same time: a program that filled one while the parent waited
    // on the other would block forever. The join comes before finished.err is used.
    std::thread errReader([&] { finished.err = ReadAll(errFd); });
    finished.out = ReadAll(outFd);
    errReader.join();
    close(outFd);
    close(errFd);
    finished.exitStatus = WaitExit(pid);
    return finished;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const EnvChanges& env) {
    pid_ = Spawn(argv, env, outFd_, errFd_);
    errReader_ = std::thread([this] { err_ = ReadAll(errFd_); });
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) {
        Stop();
    }
    if (errReader_.joinable()) {
        errReader_.join();
    }
    if (outFd_ >= 0) {
        close(outFd_);
    }
    if (errFd_ >= 0) {
        close(errFd_);
    }
}

// Returns a line without its newline, or nothing on timeout, end of output or a read error. Bytes
// after the newline stay buffered: reading "a\nb" returns "a" and keeps "b" for the next call. The
// buffer is searched before the clock is checked, so a line already received is returned even with
// a timeout of 0.
std::optional<std::string> RunningProgram::ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t end = outBuffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = outBuffer_.substr(0, end);
            outBuffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd wait{outFd_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[1024];
        const ssize_t n = read(outFd_, chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        outBuffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

int RunningProgram::Stop() {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    // A program that ignores SIGTERM for ten seconds is killed.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Marks the process as reaped, so that later calls neither signal nor wait for an id
            // the system may have reused.
            pid_ = -1;
            errReader_.join();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10 * 1000);
    }
    kill(pid_, SIGKILL);
    WaitExit(pid_);
    pid_ = -1;
    errReader_.join();
    return -1;
}

void RunningProgram::Kill() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGKILL);
    WaitExit(pid_);
    pid_ = -1;
    errReader_.join();
}

// The reader thread assigns err_ when its pipe ends, so the text is read only after Stop() or
// Kill() has joined that thread.
std::string RunningProgram::Errors() {
    if (pid_ > 0) {
        return {};  // still being written; complete after Stop()
    }
    return err_;
}

namespace {

std::string MakeStateDir() {
    char pattern[] = "/tmp/kalvex-sandbox-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

std::vector<std::string> SandboxArgs(const std::string& stateDir, std::uint16_t port,
                                     std::vector<std::string> extra) {
    // The inbox on an ephemeral port too, unless `extra` names one.
    std::vector<std::string> argv{
        KALVEX_SANDBOX_PATH, "--port", std::to_string(port), "--ui-port", "0",
        "--state-dir",       stateDir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace

// The leading space keeps "port" from matching inside "ui-port". In "kalvex-sandbox ready
// port=8080" the match is at 20, so the value starts at 20 + 4 + 2 = 26. A value ends at the next
// space or, for the last field, at the end of the line.
std::string ReadyField(const std::string& line, const std::string& name) {
    const std::size_t at = line.find(" " + name + "=");
    if (line.rfind("kalvex-sandbox ready ", 0) != 0 || at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + name.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}

Sandbox::Sandbox(std::uint16_t port, std::vector<std::string> extraArgs, const EnvChanges& env,
                 std::string stateDir)
    : ownsStateDir_(stateDir.empty()),
      stateDir_(ownsStateDir_ ? MakeStateDir() : std::move(stateDir)),
      program_(SandboxArgs(stateDir_, port, std::move(extraArgs)), env) {
    const std::optional<std::string> ready = program_.ReadLine(20000);
    if (!ready || ready->rfind("kalvex-sandbox ready ", 0) != 0) {
        // Stopping comes first because Errors() is empty while the program runs. The directory is
        // removed here since a constructor that throws never reaches its destructor.
        program_.Stop();
        if (ownsStateDir_) {
            std::error_code ignored;
            std::filesystem::remove_all(stateDir_, ignored);
        }
        throw std::runtime_error("the sandbox did not start: " + program_.Errors());
    }
    port_ = static_cast<std::uint16_t>(std::stoi(ReadyField(*ready, "port")));
    caFile_ = ReadyField(*ready, "ca");
    uiUrl_ = ReadyField(*ready, "ui");
    // The port follows the last colon, as earlier ones can belong to the scheme; stoi ignores what
    // follows the digits, so ":8081/" gives 8081.
    const std::size_t colon = uiUrl_.rfind(':');
    if (colon != std::string::npos) {
        uiPort_ = static_cast<std::uint16_t>(std::stoi(uiUrl_.substr(colon + 1)));
    }
}

Sandbox::~Sandbox() {
    program_.Stop();
    // A directory passed in by the caller is kept, so another instance can start from the same
    // state.
    if (ownsStateDir_) {
        std::error_code ignored;
        std::filesystem::remove_all(stateDir_, ignored);
    }
}

}  // namespace kalvex::test
