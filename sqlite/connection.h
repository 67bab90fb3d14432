// An open SQLite database: its file made private (mode 0600) when it opens
// it, or SQLite's in-memory database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sqlite/error.h"
#include "sqlite/statement.h"

namespace kalvex::sqlite {

struct ConnectionCloser {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};

// The database file `path`, made (or made private, mode 0600) before SQLite
// opens it, since it may hold message texts and recipients; SQLite gives its
// -wal and -shm files the main file's mode. "" opens a database in memory.
// Failures here and in its statements throw through `thrower`.
class Connection {
  public:
    explicit Connection(const std::string& path, Thrower thrower = nullptr);

    // Runs one or more statements without parameters.
    void Execute(const char* sql);
    Statement Prepare(std::string_view sql) const {
        return Statement(handle_.get(), sql, thrower_);
    }
    sqlite3* Handle() const { return handle_.get(); }
    std::int64_t LastInsertId() const { return sqlite3_last_insert_rowid(handle_.get()); }
    // Throws `message` as this connection's failures are thrown.
    [[noreturn]] void Fail(const std::string& message) const { Throw(thrower_, message); }

  private:
    Thrower thrower_;
    std::unique_ptr<sqlite3, ConnectionCloser> handle_;
};

}  // namespace kalvex::sqlite
