// One prepared SQLite statement: binding by position, stepping through the
// rows, reading columns. Every use starts from a reset statement.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/error.h"

namespace kalvex::sqlite {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Bind by 1-based position, step through the rows. The statement resets
// itself (and clears its bindings) once done or failed: Step() when it
// returns false or throws, Run() always. A caller that stops reading before
// the last row calls Reset(). Failures throw through the connection's
// thrower, with SQLite's text.
class Statement {
  public:
    Statement(sqlite3* connection, std::string_view sql, Thrower thrower = nullptr);

    Statement& Bind(int index, std::int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& BindNull(int index);
    // True while a row is there to read; false once done (the statement is
    // then reset). A failure throws and resets it.
    bool Step();
    // Runs a statement that returns no rows (or reads past them).
    void Run();
    void Reset();

    std::int64_t Integer(int column) const;
    std::optional<std::int64_t> OptionalInteger(int column) const;
    double Real(int column) const;
    std::string Text(int column) const;

  private:
    [[noreturn]] void Fail(const std::string& what) const;

    sqlite3* connection_;
    Thrower thrower_;
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_;
};

}  // namespace kalvex::sqlite
