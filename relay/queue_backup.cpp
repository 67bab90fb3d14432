// The queue's online backup: checks of the target, the copy written beside
// it by SQLite's backup API, checked, then renamed into place.
#include "queue_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sqlite/backup.h"
#include "sqlite/connection.h"
#include "sqlite/statement.h"

namespace kalvex::relay {
namespace {

// Reads errno, so it has to be called straight after the failing call, before another one can
// overwrite it.
std::string Cause() {
    return std::strerror(errno);
}

// `path` with its folder made absolute and free of links: how two names of
// one file compare, whether the file is there or not; "" when the folder
// is not there.
std::string Canonical(const std::string& path) {
    // The last component is kept as written, so it need not exist. "queue.db" has no slash: its
    // folder is "." and npos makes the substr below take the whole name. "/q.db" gives "//q.db",
    // which still compares equal because both sides are built the same way.
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        return "";
    }
    return std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// When both exist, device and inode decide, which also catches hard links and symbolic links. When
// either is absent, the canonical names decide; an empty one never counts as a match.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }
    const std::string canonical = Canonical(a);
    return !canonical.empty() && canonical == Canonical(b);
}

// `flags` lets one helper sync a file or, with O_DIRECTORY, a folder.
bool Sync(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// The copy being written beside the target, removed (with what SQLite kept
// beside it) unless it took the target's place.
class PartialCopy {
  public:
    // The template extends the target's own name, so the copy lands in the same folder and the
    // later rename stays within one filesystem.
    explicit PartialCopy(const std::string& target) : path_(target + ".partial-XXXXXX") {
        const int fd = ::mkstemp(path_.data());  // mode 0600
        if (fd < 0) {
            error_ = "cannot write beside " + target + ": " + Cause();
            // An empty path disarms the destructor, which would otherwise unlink names such as
            // "-wal" in the working directory.
            path_.clear();
            return;
        }
        ::close(fd);
    }
    ~PartialCopy() {
        if (!path_.empty()) {
            for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
                ::unlink((path_ + suffix).c_str());
            }
        }
    }
    PartialCopy(const PartialCopy&) = delete;
    PartialCopy& operator=(const PartialCopy&) = delete;

    const std::string& Path() const { return path_; }
    const std::string& Error() const { return error_; }
    // To be called once the rename is done: the temporary name is gone and nothing is left to
    // remove.
    void Kept() { path_.clear(); }

  private:
    std::string path_;
    std::string error_;
};

}  // namespace

// Until the rename, the target is left as it was, and each early return after `copy` is made
// removes the partial file. `ok` is set only at the end; before that, `error` says what stopped
// it.
BackupResult BackupQueue(const std::string& database, const std::string& target) {
    BackupResult result;
    struct stat queue {};
    if (::stat(database.c_str(), &queue) != 0) {
        result.error = "cannot read the queue " + database + ": " + Cause();
        return result;
    }
    if (!S_ISREG(queue.st_mode)) {
        result.error = "the queue " + database + " is not a file";
        return result;
    }
    // The side files are refused even while absent, since SQLite could later take a file of that
    // name for its own.
    for (const std::string suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
        if (SameFile(target, database + suffix)) {
            result.error = target + " is the relay's queue" +
                           (suffix.empty() ? "" : " file " + database + suffix) +
                           ": refusing to overwrite it (name another file)";
            return result;
        }
    }
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        result.error = target + " is not a file (name the file to write)";
        return result;
    }
    PartialCopy copy(target);
    if (!copy.Error().empty()) {
        result.error = copy.Error();
        return result;
    }
    // The block's scope matters: both connections and their statements are closed before the copy
    // is synced, measured and renamed.
    try {
        sqlite::Connection from(database);
        // Waits up to 10 seconds for a lock held by another connection before giving up with a
        // busy error.
        sqlite3_busy_timeout(from.Handle(), 10000);
        sqlite::Connection to(copy.Path());
        sqlite::Backup(from, to);
        // The copy is one file: its pages only, no -wal beside it.
        to.Execute("PRAGMA journal_mode = DELETE");
        std::vector<std::string> problems;
        sqlite::Statement check = to.Prepare("PRAGMA integrity_check");
        while (check.Step()) {
            problems.push_back(check.Text(0));
        }
        // A sound database yields exactly one row, "ok"; anything else, even no rows, fails the
        // backup. The message quotes the first three problems at most.
        if (problems != std::vector<std::string>{"ok"}) {
            std::string text;
            for (std::size_t i = 0; i < problems.size() && i < 3; ++i) {
                text += (text.empty() ? "" : "; ") + problems[i];
            }
            result.error = "the copy of " + database + " fails its integrity check: " + text;
            return result;
        }
        // Counted in the copy, so the figure matches what the backup holds even if the live queue
        // has moved on.
        sqlite::Statement count = to.Prepare("SELECT count(*) FROM deliveries");
        if (count.Step()) {
            result.messages = count.Integer(0);
            count.Reset();
        }
    } catch (const sqlite::Error& failure) {
        result.error = "cannot copy " + database + ": " + failure.what();
        return result;
    }
    struct stat written {};
    // The data must be on disk before the rename, or a power loss could leave the target's name on
    // an incomplete file.
    if (!Sync(copy.Path(), O_RDONLY) || ::stat(copy.Path().c_str(), &written) != 0) {
        result.error = "cannot write " + copy.Path() + ": " + Cause();
        return result;
    }
    if (::rename(copy.Path().c_str(), target.c_str()) != 0) {
        result.error = "cannot put the copy in place of " + target + ": " + Cause();
        return result;
    }
    copy.Kept();
    const std::string canonical = Canonical(target);
    // Syncing the folder makes the rename itself durable: for "/var/b/q.db" the substr gives
    // "/var/b/". The outcome doesn't change the result, as the copy is already in place.
    Sync(canonical.substr(0, canonical.rfind('/') + 1), O_RDONLY | O_DIRECTORY);
    result.ok = true;
    result.bytes = written.st_size;
    return result;
}

}  // namespace kalvex::relay
