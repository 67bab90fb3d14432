// Preparing, binding, stepping and resetting a statement, and reading its
// columns.
#include "sqlite/statement.h"

namespace kalvex::sqlite {

Statement::Statement(sqlite3* connection, std::string_view sql, Thrower thrower)
    : connection_(connection), thrower_(thrower) {
    sqlite3_stmt* prepared = nullptr;
    // The length is passed, so `sql` need not end in a NUL. The persistent flag tells SQLite that
    // the statement will be kept and reused.
    if (sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
        Fail("cannot prepare a statement");
    }
    statement_.reset(prepared);
}

void Statement::Fail(const std::string& what) const {
    Throw(thrower_, what + ": " + (connection_ != nullptr ? sqlite3_errmsg(connection_) : "?"));
}

Statement& Statement::Bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) {
        Fail("cannot bind a value");
    }
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the text at once, so the caller's buffer may go away before
    // Step().
    if (sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        Fail("cannot bind a text");
    }
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (sqlite3_bind_null(statement_.get(), index) != SQLITE_OK) {
        Fail("cannot bind a null");
    }
    return *this;
}

bool Statement::Step() {
    const int result = sqlite3_step(statement_.get());
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        // The bindings go too, so each new run has to bind its parameters again; one left out
        // reads as NULL.
        Reset();
        return false;
    }
    // A failed statement stays halted, refusing every bind, until it is
    // reset: reset it here so that the next use works.
    const std::string text = sqlite3_errmsg(connection_);
    // Comes after the message is copied, since later calls on the connection may replace that
    // text.
    Reset();
    Throw(thrower_, "statement failed: " + text);
}

void Statement::Run() {
    while (Step()) {
    }
}

void Statement::Reset() {
    // The result is ignored: after a failed step it only repeats that failure. A reset alone would
    // keep the bindings, hence the second call.
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
}

// Columns count from 0, unlike the positions in Bind(). A NULL reads as 0 here; OptionalInteger()
// tells the two apart.
std::int64_t Statement::Integer(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::int64_t> Statement::OptionalInteger(int column) const {
    if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return Integer(column);
}

double Statement::Real(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

std::string Statement::Text(int column) const {
    // The text is fetched before its size: the fetch may convert the value to UTF-8, and the size
    // then counts the converted bytes.
    const auto* text = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return text != nullptr
               ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
               : std::string();
}

}  // namespace kalvex::sqlite
