// Running another program with its input given and its output collected, bounded
// in time.
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Runs a program through posix_spawn with two pipes, one feeding its standard input and one
// collecting its standard output. RunProcess sets up the redirections, spawns, writes the whole
// input, then alternates poll and read until end of file or the time limit, and finally reaps the
// child to learn its exit status and CPU time. Pipe and SpawnActions release their resources on
// every return path. The program inherits this process's environment through `environ`.
extern char** environ;

namespace kalvex::bench {
namespace {

// Owns both ends of a pipe, with -1 marking an end that is closed or was never opened. Closing an
// end twice is therefore harmless, and the destructor closes just what RunProcess has left open.
class Pipe {
  public:
    Pipe() {
        // Close-on-exec keeps these descriptors out of the program; the dup2 copies on 0 and 1 do
        // not carry the flag and stay open. Otherwise the program would hold the write end of its
        // own input and never see it end.
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool Ok() const { return fds_[0] >= 0; }
    int Read() const { return fds_[0]; }
    int Write() const { return fds_[1]; }
    void CloseRead() { CloseOne(fds_[0]); }
    void CloseWrite() { CloseOne(fds_[1]); }

  private:
    static void CloseOne(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int fds_[2];
};

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

double TimevalMs(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// Writes all of `data`; false when the reader went away.
bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A short write is not an error: the loop goes on from `done`.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ProcessRun RunProcess(const std::vector<std::string>& argv, const std::string& input,
                      std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    ProcessRun run;
    Pipe in;
    Pipe out;
    if (!in.Ok() || !out.Ok() || argv.empty()) {
        return run;
    }
    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.Get(), in.Read(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.Get(), out.Write(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers borrow from `argv`, which outlives the spawn call. The list must end in a null
    // pointer.
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], actions.Get(), nullptr, args.data(), environ) != 0) {
        return run;
    }
    run.started = true;
    // The parent's copy of the output's write end has to go, or the read below would not reach end
    // of file when the program exits.
    in.CloseRead();
    out.CloseWrite();
    // The inputs are small (a pipe holds them whole), so writing first
    // cannot wait on the program's output.
    WriteAll(in.Write(), input);
    in.CloseWrite();

    const Clock::time_point deadline = start + limit;
    char chunk[4096];
    while (true) {
        // Recomputed on each pass, so interrupted polls and trickling output cannot extend the
        // limit. Less than a millisecond left truncates to 0 and counts as timed out; output read
        // until then is kept.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd wait{out.Read(), POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;  // the deadline check above ends it
        }
        const ssize_t n = read(out.Read(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        run.output.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    rusage usage{};
    // Reaps the child, also after a kill, so that no zombie stays behind, and fills in its
    // resource usage.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.cpuMs = TimevalMs(usage.ru_utime) + TimevalMs(usage.ru_stime);
    // A program ended by a signal, such as the SIGKILL above, keeps the exit code -1.
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    return run;
}

}  // namespace kalvex::bench
