// Owning wrappers of SQLite's connection and statement handles and of a
// transaction: the few operations the queue uses. Failures throw SqliteError
// with SQLite's text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalvex::relay {

// SQLite could not do what was asked (a full disk, a read-only file, a
// broken file).
class SqliteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ConnectionCloser {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// One prepared statement: bind by 1-based position, step through the rows.
// Every use starts from a reset statement (Step() resets it once done or
// failed; Run() always).
class Statement {
  public:
    Statement(sqlite3* connection, std::string_view sql);

    Statement& Bind(int index, std::int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& BindNull(int index);
    // True while a row is there to read; false once done (the statement is
    // then reset). A failure throws SqliteError and resets it.
    bool Step();
    // Runs a statement that returns no rows.
    void Run();
    void Reset();

    std::int64_t Integer(int column) const;
    std::optional<std::int64_t> OptionalInteger(int column) const;
    double Real(int column) const;
    std::string Text(int column) const;

  private:
    sqlite3* connection_;
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_;
};

// An open database file, made with mode 0600 when it is new.
class Connection {
  public:
    explicit Connection(const std::string& path);

    // Runs statements without parameters.
    void Execute(const char* sql);
    Statement Prepare(std::string_view sql) const { return Statement(handle_.get(), sql); }
    sqlite3* Handle() const { return handle_.get(); }
    std::int64_t LastInsertId() const { return sqlite3_last_insert_rowid(handle_.get()); }

  private:
    std::unique_ptr<sqlite3, ConnectionCloser> handle_;
};

// BEGIN IMMEDIATE on construction; Commit() makes it durable, otherwise the
// destructor rolls it back.
class Transaction {
  public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

  private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace kalvex::relay
