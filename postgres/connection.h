// One connection to a PostgreSQL server (a PGconn): plain statements,
// statements with bound parameters (each prepared once on the connection,
// the values never part of the SQL), and the notifications it listens for.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "postgres/error.h"
#include "postgres/result.h"

typedef struct pg_conn PGconn;

namespace kalvex::postgres {

// The values bound to a statement's $1, $2, … in order, as text.
class Params {
  public:
    Params() = default;
    Params& Add(const std::string& value) {
        values_.push_back(value);
        return *this;
    }
    Params& Add(const char* value) { return Add(std::string(value)); }
    Params& Add(std::int64_t value) { return Add(std::to_string(value)); }
    Params& Add(int value) { return Add(std::to_string(value)); }
    Params& Add(std::size_t value) { return Add(std::to_string(value)); }
    Params& Add(double value);
    Params& Add(bool value) { return Add(value ? "true" : "false"); }
    const std::vector<std::string>& Values() const { return values_; }

  private:
    std::vector<std::string> values_;
};

class Connection {
  public:
    // Connects with a libpq connection string or URI (several hosts and
    // target_session_attrs included). Throws Error (connection lost) when
    // no server can be reached; its text never holds the password.
    explicit Connection(const std::string& conninfo);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs `sql` (one or more statements, no parameters). Throws Error.
    void Execute(const std::string& sql);
    // Runs one statement with `params` bound to $1, $2, …; prepared on its
    // first use. Throws Error.
    Result Query(const std::string& sql, const Params& params = {});

    // The connection has not broken.
    bool Usable() const;
    // The socket to wait on for notifications.
    int Socket() const;
    // Reads what the server sent and returns the channels of the
    // notifications that arrived (each once). Throws Error when the
    // connection broke.
    std::vector<std::string> Notifications();
    PGconn* Handle() const { return connection_; }

  private:
    [[noreturn]] void Fail(const std::string& what, const void* result);

    PGconn* connection_;
    std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace kalvex::postgres
