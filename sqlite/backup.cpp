// The online backup of one connection's database into another's.
#include "sqlite/backup.h"

#include <chrono>
#include <memory>
#include <thread>

namespace kalvex::sqlite {
namespace {

struct BackupFinisher {
    void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};

}  // namespace

void Backup(Connection& from, Connection& to, int patienceMs) {
    std::unique_ptr<sqlite3_backup, BackupFinisher> backup(
        sqlite3_backup_init(to.Handle(), "main", from.Handle(), "main"));
    // A failed start leaves its error on the destination connection, so the message is read from
    // `to`, not `from`.
    if (!backup) {
        to.Fail(std::string("cannot start the copy: ") + sqlite3_errmsg(to.Handle()));
    }
    // The deadline is tested only after a busy step, so even a patience of 0 makes one attempt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    for (;;) {
        // -1: every page in one step, so that no write comes between two.
        const int result = sqlite3_backup_step(backup.get(), -1);
        if (result == SQLITE_DONE) {
            break;
        }
        const bool busy = result == SQLITE_BUSY || result == SQLITE_LOCKED;
        if (!busy || std::chrono::steady_clock::now() >= deadline) {
            const std::string text = sqlite3_errstr(result);
            // The exception unwinds through `backup`, whose deleter finishes the incomplete copy.
            to.Fail("the copy failed: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Finished by hand to see the result code, which the deleter would drop; release() gives up
    // ownership first, so that the destructor does not finish it a second time.
    const int finished = sqlite3_backup_finish(backup.release());
    if (finished != SQLITE_OK) {
        to.Fail(std::string("the copy failed: ") + sqlite3_errmsg(to.Handle()));
    }
}

}  // namespace kalvex::sqlite
