// `kalvex-smsd backup FILE`: an online, consistent copy of the SQLite queue
// while the relay runs, checked before it takes the place of FILE.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex::relay {

struct BackupResult {
    bool ok = false;
    std::string error;          // why there is no copy (the file and the cause)
    std::int64_t messages = 0;  // rows of the copy's deliveries
    std::int64_t bytes = 0;     // the copy's size
};

// Copies the queue `database` to `target` with SQLite's backup API: the copy
// is one committed state of the queue (every message committed before it
// began, none half), a single file (no -wal beside it), mode 0600, and
// passes PRAGMA integrity_check before it replaces `target` (written beside
// it first, then renamed, so a failed copy leaves an older one in place).
// Refused: a `target` that is the queue itself or one of its -wal, -shm,
// -journal or .lock files, a `database` that does not exist (it is not made).
BackupResult BackupQueue(const std::string& database, const std::string& target);

}  // namespace kalvex::relay
