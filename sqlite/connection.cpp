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
// main file's mode). Closing any descriptor of a file drops every POSIX
// lock the process holds on it, SQLite's own included (a second connection
// to the queue would drop the first one's, and another process closing its
// connection would then delete the WAL under it): so a file that is there is
// made private by its name, and only a new one is opened and closed here.
void MakePrivateFile(const std::string& path, Thrower thrower) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const int changed = ::fchmod(fd, 0600);  // whatever the umask took away
            const int saved = errno;
            ::close(fd);
            if (changed != 0) {
                Throw(thrower, "cannot make " + path + " private: " + std::strerror(saved));
            }
            return;
        }
        if (errno != EEXIST || ::stat(path.c_str(), &info) != 0) {
            Throw(thrower, "cannot open " + path + ": " + std::strerror(errno));
        }
    }
    if (!S_ISREG(info.st_mode)) {
        Throw(thrower, "cannot open " + path + ": not a file");
    }
    if ((info.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
        Throw(thrower, "cannot make " + path + " private: " + std::strerror(errno));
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
