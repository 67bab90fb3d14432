// The tests' PostgreSQL server: its folders, the programs that make, start,
// stop and copy it (run as the `postgres` user under root), and the role and
// template database that the relay's tests use.
#include "postgres_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kalvex::test {
namespace {

// Builds a throwaway PostgreSQL cluster in a folder under /tmp and drives it by running
// PostgreSQL's command-line programs and by sending SQL through libpq. The constructor goes from
// checks to folders, `initdb`, start and template database, and stops at the first step that
// fails, leaving the reason in `error_`. `Run` carries out the external commands, with
// `AsServerUser` changing their user under root, while `running_` records whether there is a
// server to stop. A standby follows the same path with a copy of its primary in place of `initdb`.
// A helper shell, tied to this process by a pipe, cleans up if the destructor does not get to run.
constexpr const char* kBinDirectory = "/usr/lib/postgresql/15/bin";
constexpr const char* kTemplate = "kalvex_template";
constexpr const char* kStandbyName = "kalvex_standby";
// Generous: a loaded machine with two cores.
constexpr const char* kStartTimeoutSeconds = "120";

bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// Binding to port 0 lets the kernel pick a free port, which `getsockname` then reads back into
// `address`. The result is 0 when a step fails.
int FreeTcpPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// The `postgres` user when the tests run as root (PostgreSQL refuses root).
const passwd* ServerUser() {
    if (geteuid() != 0) {
        return nullptr;
    }
    return getpwnam("postgres");
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Signal 0 delivers nothing and only tests whether the process can be signalled.
bool ProcessGone(pid_t pid) {
    if (kill(pid, 0) != 0) {
        return true;
    }
    // A zombie nobody reaps is gone as well.
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // The command name in a stat line stands in parentheses and may itself hold spaces or
    // parentheses, so the last `)` marks its end. In "812 (postgres) Z 1" that is index 13, and
    // the state letter is at 15.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

}  // namespace

std::string PostgresServer::BinDirectory() {
    for (const char* program : {"initdb", "pg_ctl", "postgres", "pg_basebackup"}) {
        if (!Executable(std::string(kBinDirectory) + "/" + program)) {
            return "";
        }
    }
    return kBinDirectory;
}

std::string PostgresServer::Missing() {
    if (BinDirectory().empty()) {
        return std::string("PostgreSQL 15's programs are not installed (") + kBinDirectory +
               "; Debian's postgresql-15)";
    }
    if (geteuid() == 0 && ServerUser() == nullptr) {
        return "running as root and there is no `postgres` user to run PostgreSQL as";
    }
    return "";
}

PostgresServer::PostgresServer(Options options) : options_(options) {
    error_ = Missing();
    // `MakeFolders` sets `error_` itself, so both ways out of here leave a reason behind.
    if (!error_.empty() || !MakeFolders()) {
        return;
    }
    // `initdb` creates `dataDir_` itself, as the server's user, which it can do because
    // `MakeFolders` gave that user the parent folder.
    if (!Run(AsServerUser({BinDirectory() + "/initdb", "-D", dataDir_, "-U", "postgres",
                           "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"}))) {
        return;
    }
    {
        // Local connections and replication without a password: the folder is the server user's
        // own.
        std::ofstream hba(dataDir_ + "/pg_hba.conf", std::ios::trunc);
        hba << "local all all trust\nlocal replication all trust\n"
               "host all all 127.0.0.1/32 trust\nhost replication all 127.0.0.1/32 trust\n";
    }
    // The port also names the socket file, so it matters without TCP too. The default number can
    // then be shared by several servers, as each has its socket in its own folder.
    if (options_.tcp) {
        port_ = FreeTcpPort();
    }
    // The template is made through ordinary connections, so the server has to be up first.
    if (!StartServer() || !PrepareTemplate()) {
        return;
    }
}

// The empty `Standby` argument only selects this constructor. The primary must be running, since
// its data is copied over a live connection, but it is used only during construction and no
// reference to it is kept.
PostgresServer::PostgresServer(const PostgresServer& primary, bool synchronous, Standby)
    : options_(primary.options_), standby_(true) {
    if (!MakeFolders()) {
        return;
    }
    const std::string source =
        primary.ConnectionString("postgres", "postgres") + " application_name=" + kStandbyName;
    // `-R` marks the copy as a standby and writes its connection settings, and `-X stream` fetches
    // the log written during the copy over a second connection. `-c fast` asks for an immediate
    // checkpoint instead of a slow, spread-out one.
    if (!Run(AsServerUser({BinDirectory() + "/pg_basebackup", "-D", dataDir_, "-R", "-X", "stream",
                           "-c", "fast", "--no-sync", "-d", source}))) {
        return;
    }
    {
        // Named, so that the primary can wait for it.
        std::ofstream conf(dataDir_ + "/postgresql.auto.conf", std::ios::app);
        // PostgreSQL takes the last of several settings of the same name, so this appended line
        // wins over the one written by `-R`.
        conf << "primary_conninfo = '" << source << "'\n";
    }
    if (options_.tcp) {
        port_ = FreeTcpPort();
    }
    if (!StartServer()) {
        return;
    }
    // Done only once the standby is up: with its name set and no such standby attached, commits on
    // the primary would wait for it.
    if (synchronous) {
        try {
            primary.Execute(std::string("ALTER SYSTEM SET synchronous_standby_names = '") +
                            kStandbyName + "'");
            primary.Execute("SELECT pg_reload_conf()");
            // Until the primary counts it as its synchronous standby.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // `Execute` returns values as text, hence the comparison with "1".
            while (primary.Execute("SELECT count(*) FROM pg_stat_replication "
                                   "WHERE sync_state = 'sync'") != "1") {
                if (std::chrono::steady_clock::now() > deadline) {
                    error_ = "the standby did not become synchronous within 60 s";
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (const std::exception& failure) {
            error_ = failure.what();
        }
    }
}

// The order matters: the server goes before its folder, and the watchdog is released last so that
// it still covers a death during the earlier steps. `Stop` leaves `running_` true when `pg_ctl`
// fails, which is what leads to `Kill9`.
PostgresServer::~PostgresServer() {
    if (running_) {
        Stop(true);
        if (running_) {
            Kill9();
        }
    }
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    if (watchdogFd_ >= 0) {
        close(watchdogFd_);  // nothing left for it to do
    }
}

bool PostgresServer::MakeFolders() {
    char pattern[] = "/tmp/kalvex-pg-XXXXXX";
    // `mkdtemp` replaces the X's in place, so the pattern has to be a writable array.
    if (mkdtemp(pattern) == nullptr) {
        error_ = "cannot make a folder under /tmp";
        return false;
    }
    // Set before anything else can fail, so that the destructor removes the folder even after a
    // failed `chown`.
    root_ = pattern;
    socketDir_ = root_;
    dataDir_ = root_ + "/data";
    logFile_ = root_ + "/server.log";
    if (const passwd* user = ServerUser()) {
        if (chown(root_.c_str(), user->pw_uid, user->pw_gid) != 0) {
            error_ = "cannot give " + root_ + " to the postgres user";
            return false;
        }
    }
    StartWatchdog();
    return true;
}

// The child shell blocks reading its standard input, the read end of a pipe whose write end stays
// in this process. However this process ends, the kernel closes that write end, the read returns
// and the clean-up runs. If the pipe or the fork fails, the server is simply used without a
// watchdog.
void PostgresServer::StartWatchdog() {
    int fds[2];
    // Close-on-exec keeps the write end out of programs started later by `Run`; a copy held there
    // would delay the end of input the watchdog waits for.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // The folder's name is made by mkdtemp: letters and digits only.
    std::string stop;
    // The words are joined without quotes, so none of them may contain a space or a shell
    // character.
    for (const std::string& word : AsServerUser(
             {BinDirectory() + "/pg_ctl", "-D", dataDir_, "-m", "immediate", "-w", "stop"})) {
        stop += word + " ";
    }
    // The parts are joined by `;` and not `&&`, so the folder is removed even when there was no
    // server to stop.
    const std::string script =
        "read ignored; " + stop + ">/dev/null 2>&1; rm -rf " + root_ + " >/dev/null 2>&1";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        // Nothing else of the test's: no pipe of another child held open.
        for (int fd = 3; fd < 1024; ++fd) {
            // The pipe's own ends would close at exec anyway; this also covers descriptors opened
            // without close-on-exec, up to number 1023.
            close(fd);
        }
        // Its own session: a signal to the test's process group leaves it be.
        setsid();
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return;
    }
    watchdogFd_ = fds[1];
    // Reaped by init once it ends: this process does not wait for it.
}

// `setpriv` switches user and then executes the program in its own place, so `Run` sees that
// program's exit status. Without root the command is returned unchanged.
std::vector<std::string> PostgresServer::AsServerUser(std::vector<std::string> argv) const {
    if (ServerUser() == nullptr) {
        return argv;
    }
    std::vector<std::string> wrapped{"setpriv", "--reuid=postgres", "--regid=postgres",
                                     "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Runs a command to its end with both output streams in one pipe; true only for exit status 0. On
// failure `error_` becomes the command line followed by what it printed.
bool PostgresServer::Run(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        // The server's user may have no access to the directory the tests were started from, so
        // the command runs in a folder that user owns.
        if (chdir(root_.c_str()) != 0) {
            _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        // The PATH search matters for `setpriv`, which is given without a folder.
        execvp(args[0], args.data());
        _exit(127);
    }
    // While this process held a write end, the loop below would never see the end of the output.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        // The output is drained before waiting for the child, because a child that fills the pipe
        // would block and never exit.
        const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) {
        *output = text;
    }
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const std::string& arg : argv) {
            command += (command.empty() ? "" : " ") + arg;
        }
        error_ = command + " failed: " + text;
        return false;
    }
    return true;
}

// Settings given on the command line override the files in the data folder. That is how a standby,
// whose files are copied from its primary, gets its own socket folder and port. Both also run with
// the same `max_connections`, which a standby may not set lower than its primary.
bool PostgresServer::StartServer() {
    std::string settings = "-c port=" + std::to_string(port_) + " -c unix_socket_directories='" +
                           socketDir_ + "' -c listen_addresses='" +
                           (options_.tcp ? "127.0.0.1" : "") +
                           "' -c max_connections=200 -c shared_buffers=32MB -c max_wal_senders=4";
    // Data already handed to the kernel outlives a killed process, so `Kill9` followed by `Start`
    // keeps commits even with fsync off; only a crash of the machine itself could lose them.
    if (!options_.durable) {
        settings += " -c fsync=off -c full_page_writes=off";
    }
    // `-l` sends the server's output to the log file. Otherwise the server would inherit the pipe
    // of `Run` and keep it open after `pg_ctl` has ended, and `Run` would not return.
    if (!Run(AsServerUser({BinDirectory() + "/pg_ctl", "-D", dataDir_, "-l", logFile_, "-w", "-t",
                           kStartTimeoutSeconds, "-o", settings, "start"}))) {
        error_ += ReadAll(logFile_);
        return false;
    }
    running_ = true;
    error_.clear();
    return true;
}

// Roles belong to the whole cluster and are made once, while a schema belongs to one database.
// Creating it in the template gives each copy made by `NewDatabase` its own.
bool PostgresServer::PrepareTemplate() {
    try {
        Execute(std::string("CREATE ROLE ") + kRole + " LOGIN PASSWORD 'kalvex-test'");
        Execute(std::string("CREATE DATABASE ") + kTemplate);
        Execute(std::string("CREATE SCHEMA kalvex AUTHORIZATION ") + kRole, kTemplate);
    } catch (const std::exception& failure) {
        error_ = failure.what();
        return false;
    }
    return true;
}

std::string PostgresServer::NewDatabase(std::string* made) {
    const std::string name = "kalvex_" + std::to_string(++databases_);
    // PostgreSQL refuses to copy a template that has other sessions. This works because `Execute`
    // closes its connection before returning.
    Execute("CREATE DATABASE " + name + " TEMPLATE " + kTemplate);
    if (made != nullptr) {
        *made = name;
    }
    return ConnectionString(name);
}

std::string PostgresServer::ConnectionString(const std::string& name, const std::string& user,
                                             bool tcp) const {
    // libpq takes a host that starts with a slash as a socket folder. Asking for TCP on a server
    // made without it falls back to the socket.
    const std::string host = tcp && options_.tcp ? std::string("127.0.0.1") : socketDir_;
    return "host=" + host + " port=" + std::to_string(port_) + " dbname=" + name + " user=" + user;
}

// Each call has its own connection, so a `SET ROLE` or other session setting ends with the call.
// Several statements in one string run as one transaction unless they say otherwise, and the last
// result is the one returned.
std::string PostgresServer::Execute(const std::string& sql, const std::string& name) const {
    PGconn* connection = PQconnectdb(ConnectionString(name, "postgres").c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string why = PQerrorMessage(connection);
        // libpq returns a connection object even for a failed attempt, and the message belongs to
        // it: copy first, then free.
        PQfinish(connection);
        throw std::runtime_error("cannot connect to the test server: " + why);
    }
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    std::string why;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) {
        value = PQgetvalue(result, 0, 0);
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        why = PQerrorMessage(connection);
    }
    PQclear(result);
    PQfinish(connection);
    if (!why.empty()) {
        throw std::runtime_error(sql + ": " + why);
    }
    return value;
}

// Stopping a stopped server counts as success. An immediate stop skips the checkpoint, so the next
// start replays the log.
bool PostgresServer::Stop(bool immediate) {
    if (!running_) {
        return true;
    }
    if (!Run(
            AsServerUser({BinDirectory() + "/pg_ctl", "-D", dataDir_, "-w", "-t",
                          kStartTimeoutSeconds, "-m", immediate ? "immediate" : "fast", "stop"}))) {
        return false;
    }
    running_ = false;
    return true;
}

bool PostgresServer::Start() {
    if (running_) {
        return true;
    }
    return StartServer();
}

// Finds the server through its pid file and its children through /proc, kills them, waits for them
// to go, then clears what they left so that `Start` works on the same data.
void PostgresServer::Kill9() {
    const std::string pidFile = dataDir_ + "/postmaster.pid";
    // The first line of the file is the process id, and `atol` stops at its end. A missing file
    // reads as "" and gives 0, taken as not running.
    const pid_t postmaster = static_cast<pid_t>(std::atol(ReadAll(pidFile).c_str()));
    if (postmaster <= 0) {
        running_ = false;
        return;
    }
    // Its children first, so that none outlives it holding the shared memory.
    std::vector<pid_t> all{postmaster};
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = ReadAll(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // After the name come the state and the parent's id: "901 (postgres) S 880" gives S and
        // 880.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (parent == postmaster) {
            all.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    // The postmaster is the first element, so walking backwards reaches it last.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        kill(*it, SIGKILL);
    }
    // One deadline shared by all the processes, not 60 seconds for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const pid_t pid : all) {
        while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // As after a reboot: no process holds that number, nor the socket, any more.
    std::filesystem::remove(pidFile, ignored);
    for (const auto& entry : std::filesystem::directory_iterator(socketDir_, ignored)) {
        // The prefix matches both the socket and its lock file, such as `.s.PGSQL.5432` and
        // `.s.PGSQL.5432.lock`.
        if (entry.path().filename().string().rfind(".s.PGSQL.", 0) == 0) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
    running_ = false;
}

std::unique_ptr<PostgresServer> PostgresServer::StartStandby(bool synchronous) {
    // `make_unique` cannot reach the private constructor. The pointer is set even when the standby
    // failed, so callers check its `Error()`.
    return std::unique_ptr<PostgresServer>(new PostgresServer(*this, synchronous, Standby{}));
}

// Called on the standby, and needs no living primary. Once it succeeds, the server accepts writes
// on top of the rows it had received.
bool PostgresServer::Promote() {
    if (!Run(AsServerUser({BinDirectory() + "/pg_ctl", "-D", dataDir_, "-w", "-t",
                           kStartTimeoutSeconds, "promote"}))) {
        return false;
    }
    standby_ = false;
    return true;
}

}  // namespace kalvex::test
