// Opening a database (its file made private first) and running statements
// without parameters.
#include "sqlite/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalvex::sqlite {
namespace {

// SQLite makes its files with the process's umask: the file is made, or
// made private, before SQLite opens it (its -wal and -shm files take the
// main file's mode).
void MakePrivateFile(const std::string& path, Thrower thrower) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        Throw(thrower, "cannot open " + path + ": " + std::strerror(errno));
    }
    const int changed = ::fchmod(fd, 0600);
    const int saved = errno;
    ::close(fd);
    if (changed != 0) {
        Throw(thrower, "cannot make " + path + " private: " + std::strerror(saved));
    }
}

}  // namespace

Connection::Connection(const std::string& path, Thrower thrower) : thrower_(thrower) {
    if (!path.empty()) {
        MakePrivateFile(path, thrower_);
    }
    sqlite3* opened = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (path.empty() ? SQLITE_OPEN_CREATE : 0);
    const int result =
        sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &opened, flags, nullptr);
    handle_.reset(opened);
    if (result != SQLITE_OK) {
        Throw(thrower_, "cannot open the database " + path + ": " +
                            (opened != nullptr ? sqlite3_errmsg(opened) : "?"));
    }
    sqlite3_extended_result_codes(opened, 1);
}

void Connection::Execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : sqlite3_errmsg(handle_.get());
        sqlite3_free(message);
        Throw(thrower_, "database statement failed: " + text);
    }
}

}  // namespace kalvex::sqlite
