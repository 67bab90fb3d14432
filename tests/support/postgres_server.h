// A PostgreSQL server of the tests' own: Debian's PostgreSQL 15 made by
// initdb in a fresh folder, listening on a Unix socket there (and on a free
// TCP port of 127.0.0.1 when asked), run as the `postgres` system user when
// the tests run as root, stopped and removed with the object. It can be
// stopped, killed and started again on the same data, and given a streaming
// standby that can be promoted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// In a GoogleTest test: skips it, saying why, where no server can be made.
#define KALVEX_SKIP_WITHOUT_POSTGRES()                                                             \
    if (const std::string missing = ::kalvex::test::PostgresServer::Missing(); !missing.empty()) { \
        GTEST_SKIP() << missing;                                                                   \
    }

namespace kalvex::test {

class PostgresServer {
  public:
    struct Options {
        bool tcp = false;  // also listen on a free port of 127.0.0.1
        // Every commit made durable (fsync on), as a production server does;
        // off by default, for speed.
        bool durable = false;
    };

    // The folder of PostgreSQL's programs; "" when they are not installed
    // (a test then skips, naming `Missing()`).
    static std::string BinDirectory();
    // Why no server can be made here ("" when one can).
    static std::string Missing();

    // Makes and starts the server; Error() says why when it could not.
    explicit PostgresServer(Options options);
    PostgresServer() : PostgresServer(Options{}) {}
    // Stops the server (immediately) and removes its folder.
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // "" when the server runs as made; else what failed, with its output.
    const std::string& Error() const { return error_; }

    // The role the relay uses: it owns the schema "kalvex" in the databases
    // made by NewDatabase() and has no other rights.
    static constexpr const char* kRole = "kalvex";

    // A fresh database (made from a template holding the role's empty
    // schema): its libpq connection string as the role, over the Unix
    // socket. Throws std::runtime_error when it cannot be made.
    // `name`, when given, is set to the database's name.
    std::string NewDatabase(std::string* name = nullptr);
    // The connection string of database `name` as `user` (over TCP when
    // `tcp` and the server listens there).
    std::string ConnectionString(const std::string& name, const std::string& user = kRole,
                                 bool tcp = false) const;
    // Runs `sql` as the superuser in database `name`; throws
    // std::runtime_error with the server's message when it fails. Returns
    // the first column of the first row ("" when none).
    std::string Execute(const std::string& sql, const std::string& name = "postgres") const;

    const std::string& SocketDirectory() const { return socketDir_; }
    int Port() const { return port_; }  // the socket's number, and the TCP port when listened on
    const std::string& DataDirectory() const { return dataDir_; }

    // pg_ctl stop (-m immediate: as after a crash, no checkpoint); true when stopped.
    bool Stop(bool immediate = true);
    // Starts it again on the same data and waits until it accepts connections.
    bool Start();
    // SIGKILL to the server and all its processes: a machine that died.
    void Kill9();
    bool Running() const { return running_; }

    // A streaming standby of this server (pg_basebackup -R), listening on a
    // socket of its own; with `synchronous`, this server waits for it on
    // every commit (synchronous_standby_names). Error() of the standby says
    // why when it could not be made.
    std::unique_ptr<PostgresServer> StartStandby(bool synchronous = true);
    // A standby made primary (pg_ctl promote, waited for).
    bool Promote();

  private:
    struct Standby {};
    PostgresServer(const PostgresServer& primary, bool synchronous, Standby);

    // Makes the folders (owned by the server's user); false on failure.
    bool MakeFolders();
    bool Run(const std::vector<std::string>& argv, std::string* output = nullptr);
    std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;
    bool StartServer();
    bool PrepareTemplate();
    // A process that stops the server and removes its folder once this
    // process is gone, should it die (a crash, a kill) before the destructor.
    void StartWatchdog();

    Options options_;
    std::string root_;
    std::string dataDir_;
    std::string socketDir_;
    std::string logFile_;
    int port_ = 5432;
    bool running_ = false;
    bool standby_ = false;
    int databases_ = 0;
    int watchdogFd_ = -1;  // its pipe: closed when this process ends
    std::string error_;
};

}  // namespace kalvex::test
