/*
 * Wraps SQLite's C calls so that handles are released by their owners and failures become
 * exceptions. A Connection first makes its file private, then opens it; a Statement prepared on it
 * is bound, stepped and read column by column, and is reset when its rows end or a step fails. A
 * Transaction spans the statements run on its connection between construction and Commit(). Error
 * texts come from the connection, so they are read before another call on it can replace them.
 */
#include "sqlite_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalvex::relay {
namespace {

[[noreturn]] void Fail(sqlite3* connection, const std::string& what) {
    throw SqliteError(what + ": " + (connection != nullptr ? sqlite3_errmsg(connection) : "?"));
}

// SQLite makes its files with the process's umask; the queue holds message
// texts and recipients, so the file is made private before SQLite opens it
// (its -wal and -shm files take the main file's mode).
void MakePrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw SqliteError("cannot open " + path + ": " + std::strerror(errno));
    }
    // The mode given to open() counts only for a new file, so one that already exists with wider
    // rights is narrowed here.
    const int changed = ::fchmod(fd, 0600);
    // Kept because close() may overwrite errno before the message is built.
    const int saved = errno;
    ::close(fd);
    if (changed != 0) {
        throw SqliteError("cannot make " + path + " private: " + std::strerror(saved));
    }
}

}  // namespace

Statement::Statement(sqlite3* connection, std::string_view sql) : connection_(connection) {
    sqlite3_stmt* prepared = nullptr;
    // Only the first statement in `sql` is compiled, as no tail pointer is taken; the flag tells
    // SQLite that the statement will be kept and reused.
    if (sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
        Fail(connection, "cannot prepare a statement");
    }
    statement_.reset(prepared);
}

Statement& Statement::Bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) {
        Fail(connection_, "cannot bind a value");
    }
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go as soon as Bind()
    // returns.
    if (sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        Fail(connection_, "cannot bind a text");
    }
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (sqlite3_bind_null(statement_.get(), index) != SQLITE_OK) {
        Fail(connection_, "cannot bind a null");
    }
    return *this;
}

// After true the statement stays active: a caller that stops before the last row must call
// Reset(), or the next Bind() fails with a misuse error.
bool Statement::Step() {
    const int result = sqlite3_step(statement_.get());
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        Reset();
        return false;
    }
    const std::string text = sqlite3_errmsg(connection_);
    Reset();
    throw SqliteError("statement failed: " + text);
}

void Statement::Run() {
    while (Step()) {
    }
}

void Statement::Reset() {
    sqlite3_reset(statement_.get());
    // sqlite3_reset() keeps the bound values; clearing them makes a parameter that is not bound
    // again NULL instead of the last use's value.
    sqlite3_clear_bindings(statement_.get());
}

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
    const auto* text = sqlite3_column_text(statement_.get(), column);
    // Asked after sqlite3_column_text(), which may convert the value, so that the size is that of
    // the UTF-8 text. NULL gives an empty string.
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return text != nullptr
               ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
               : std::string();
}

Connection::Connection(const std::string& path) {
    MakePrivateFile(path);
    sqlite3* opened = nullptr;
    // Without SQLite's own mutex, two threads must not use the connection at the same time. No
    // create flag is needed, as the file exists by now.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    const int result = sqlite3_open_v2(path.c_str(), &opened, flags, nullptr);
    // Owned before the check, because SQLite can hand out a handle even when opening fails, and it
    // must be closed.
    handle_.reset(opened);
    if (result != SQLITE_OK) {
        Fail(opened, "cannot open the queue " + path);
    }
    sqlite3_extended_result_codes(opened, 1);
}

void Connection::Execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : sqlite3_errmsg(handle_.get());
        sqlite3_free(message);
        throw SqliteError("database statement failed: " + text);
    }
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
    // Takes the write lock at once, so a competing writer shows up here and not halfway through
    // the work.
    connection_.Execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_) {
        // Calls SQLite directly and ignores the result, since Execute() could throw out of a
        // destructor.
        sqlite3_exec(connection_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::Commit() {
    connection_.Execute("COMMIT");
    // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
    open_ = false;
}

}  // namespace kalvex::relay
