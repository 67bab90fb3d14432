// `kalvex-smsd backup FILE` against the running relay: a copy taken while a
// stream of messages comes in opens, passes SQLite's integrity check, is
// private, and holds every message answered 202 before it began; the live
// queue is never overwritten and every failure says why.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "relay_harness.h"
#include "scratch_directory.h"

namespace kalvex::test {
namespace {

using std::chrono::seconds;

// The ids of the copy's messages, or nullopt when it does not open as a
// database that passes its integrity check.
std::optional<std::set<std::int64_t>> CopiedIds(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    std::optional<std::set<std::int64_t>> ids;
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW &&
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok") {
        ids.emplace();
    }
    sqlite3_finalize(check);
    sqlite3_stmt* select = nullptr;
    if (ids &&
        sqlite3_prepare_v2(db, "SELECT id FROM deliveries", -1, &select, nullptr) == SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW) {
            ids->insert(sqlite3_column_int64(select, 0));
        }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return ids;
}

Finished Backup(const Relay& relay, const std::string& file) {
    return RunProgram({KALVEX_SMSD_PATH, "--config", relay.ConfigFile(), "backup", file});
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

TEST(RelayBackupTest, CopyDuringAStreamHoldsEveryMessageCommittedBeforeIt) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, {"--quiet"});
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile()});
    ASSERT_TRUE(relay.Start()) << relay.Errors();

    std::mutex mutex;
    std::vector<std::int64_t> answered;  // in the order their 202 came
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answered.size();
    };
    std::atomic<bool> stop{false};
    std::thread stream([&] {
        for (int i = 0; !stop && i < 3000; ++i) {
            const HttpAnswer answer =
                relay.Post({{"to", {"601234567"}}, {"text", "stream " + std::to_string(i)}});
            if (answer.status == 202) {
                std::lock_guard<std::mutex> lock(mutex);
                answered.push_back(answer.Json()["ids"][0].get<std::int64_t>());
            }
        }
    });
    ASSERT_TRUE(WaitFor([&] { return count() >= 20; }));
    std::vector<std::int64_t> before;
    {
        std::lock_guard<std::mutex> lock(mutex);
        before = answered;
    }
    const std::string copy = scratch.Path() + "/copy.db";
    const Finished backup = Backup(relay, copy);
    // The stream went on past the copy: the relay kept taking messages.
    const bool wentOn = WaitFor([&] { return count() >= before.size() + 20; });
    stop = true;
    stream.join();
    EXPECT_TRUE(wentOn);

    ASSERT_EQ(backup.exitStatus, 0) << backup.err;
    EXPECT_NE(backup.out.find("copy.db: a copy of " + relay.Database()), std::string::npos)
        << backup.out;
    EXPECT_NE(backup.out.find("integrity ok"), std::string::npos) << backup.out;
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(Exists(copy + "-wal"));  // one file, no WAL beside it
    const auto ids = CopiedIds(copy);
    ASSERT_TRUE(ids);
    for (const std::int64_t id : before) {
        EXPECT_EQ(ids->count(id), 1u) << "message " << id << " was answered before the copy";
    }
    EXPECT_LE(ids->size(), count());

    // Taken again once the stream is over, it replaces the older copy and
    // holds every message.
    const Finished again = Backup(relay, copy);
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    const auto all = CopiedIds(copy);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), count());
    EXPECT_NE(again.out.find(std::to_string(count()) + " messages"), std::string::npos)
        << again.out;
    EXPECT_EQ(relay.Stop(), 0);
}

TEST(RelayBackupTest, RefusesTheLiveQueueAndSaysWhyItCannotCopy) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, {"--quiet"});
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile()});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    ASSERT_EQ(relay.Post({{"to", {"601234567"}}, {"text", "kept"}}).status, 202);
    const std::string queue = relay.Database();
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {queue, "is the relay's queue: refusing to overwrite it"},
        {scratch.Path() + "/./queue.db", "is the relay's queue: refusing to overwrite it"},
        {queue + "-wal", "is the relay's queue file " + queue + "-wal: refusing"},
        {queue + "-journal", "is the relay's queue file " + queue + "-journal: refusing"},
        {scratch.Path() + "/missing/copy.db",
         "cannot write beside " + scratch.Path() + "/missing/copy.db: No such file or directory"},
        {scratch.Path(), "is not a file"},
    };
    for (const auto& c : cases) {
        const Finished refused = Backup(relay, c.file);
        EXPECT_EQ(refused.exitStatus, 1) << c.file;
        EXPECT_NE(refused.err.find("kalvex-smsd: backup: "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(Exists(queue + "-journal"));
    // The live queue is as it was: the relay goes on with it.
    ASSERT_EQ(relay.Post({{"to", {"601234567"}}, {"text", "still"}}).status, 202);
    const auto ids = CopiedIds(queue);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), 2u);
    EXPECT_EQ(relay.Stop(), 0);

    // A configuration whose queue is not there: nothing is made.
    RelaySetup elsewhere{scratch.Path() + "/other", sandbox.Port(), sandbox.CaFile()};
    ASSERT_EQ(::mkdir(elsewhere.dir.c_str(), 0700), 0);
    Relay absent(elsewhere);
    const Finished none = Backup(absent, scratch.Path() + "/copy.db");
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_NE(
        none.err.find("cannot read the queue " + absent.Database() + ": No such file or directory"),
        std::string::npos)
        << none.err;
    EXPECT_FALSE(Exists(absent.Database()));
    EXPECT_FALSE(Exists(scratch.Path() + "/copy.db"));

    // A queue file that is no database: named, and no copy left behind.
    {
        std::ofstream file(absent.Database());
        file << std::string(4096, 'x');
    }
    const Finished broken = Backup(absent, scratch.Path() + "/copy.db");
    EXPECT_NE(broken.exitStatus, 0);
    EXPECT_NE(broken.err.find(absent.Database()), std::string::npos) << broken.err;
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path())) {
        left += entry.path().filename().string().rfind("copy.db", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace kalvex::test
