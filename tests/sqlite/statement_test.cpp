// The SQLite layer: one reset rule for every caller, the caller's own error
// type, and the private file with its WAL and shared-memory files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "sqlite/connection.h"
#include "sqlite/statement.h"
#include "state/store.h"

namespace kalvex::sqlite {
namespace {

std::string ScratchDirectory() {
    std::string pattern = ::testing::TempDir() + "kalvex-sqlite-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    return made != nullptr ? std::string(made) : std::string();
}

std::vector<std::int64_t> ValuesFrom(Statement& select, std::int64_t from) {
    std::vector<std::int64_t> values;
    select.Bind(1, from);
    while (select.Step()) {
        values.push_back(select.Integer(0));
    }
    return values;
}

// The relay's queue (a file, QueueError) and the sandbox's store (in memory,
// StoreError) use one statement alike: a statement that ran to its end or
// failed is reset with its bindings cleared, so that the next use binds
// again without a Reset() of its own; the failure is the caller's type.
struct Caller {
    const char* name;
    bool inFile;
    Thrower thrower;
    bool (*isOwnError)(const std::exception&);
};

template <class E>
bool Is(const std::exception& error) {
    return dynamic_cast<const E*>(&error) != nullptr;
}

const Caller kCallers[] = {
    {"the relay's queue", true, ThrowAs<relay::QueueError>, Is<relay::QueueError>},
    {"the sandbox's store", false, ThrowAs<sandbox::state::StoreError>,
     Is<sandbox::state::StoreError>},
    {"no thrower of its own", false, nullptr, Is<Error>},
};

TEST(SqliteStatementTest, EveryCallerFindsAStatementResetAfterItsEndOrItsFailure) {
    const std::string directory = ScratchDirectory();
    ASSERT_FALSE(directory.empty());
    for (const Caller& caller : kCallers) {
        SCOPED_TRACE(caller.name);
        Connection connection(caller.inFile ? directory + "/" + caller.name + ".db" : "",
                              caller.thrower);
        connection.Execute("CREATE TABLE t (v INTEGER UNIQUE)");
        Statement insert = connection.Prepare("INSERT INTO t (v) VALUES (?1)");
        insert.Bind(1, std::int64_t{1}).Run();
        insert.Bind(1, std::int64_t{2}).Run();

        Statement select = connection.Prepare("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
        EXPECT_EQ(ValuesFrom(select, 1), (std::vector<std::int64_t>{1, 2}));
        EXPECT_EQ(ValuesFrom(select, 2), (std::vector<std::int64_t>{2})) << "bound again at once";
        EXPECT_FALSE(select.Step()) << "the last use's binding was cleared (NULL matches nothing)";

        // A repeated value: the failure is the caller's own type, and the
        // statement that failed can be used again.
        try {
            insert.Bind(1, std::int64_t{1}).Run();
            ADD_FAILURE() << "a repeated value was inserted";
        } catch (const std::exception& error) {
            EXPECT_TRUE(caller.isOwnError(error)) << error.what();
        }
        EXPECT_NO_THROW(insert.Bind(1, std::int64_t{3}).Run());

        // A caller that stops before the last row resets the statement itself.
        select.Bind(1, std::int64_t{1});
        ASSERT_TRUE(select.Step());
        EXPECT_EQ(select.Integer(0), 1);
        select.Reset();
        EXPECT_EQ(ValuesFrom(select, 3), (std::vector<std::int64_t>{3}));
    }
}

TEST(SqliteConnectionTest, TheFileAndItsWalAndSharedMemoryArePrivateEvenUnderAWideUmask) {
    const std::string directory = ScratchDirectory();
    ASSERT_FALSE(directory.empty());
    const mode_t umask = ::umask(0);
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "an existing world-readable file" : "a new file");
        const std::string path = directory + (existed ? "/existing.db" : "/new.db");
        if (existed) {
            FILE* file = std::fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fclose(file);
            ::chmod(path.c_str(), 0666);
        }
        Connection connection(path);
        connection.Execute("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER);");
        connection.Prepare("INSERT INTO t (v) VALUES (1)").Run();
        for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
        }
    }
    ::umask(umask);
}

TEST(SqliteConnectionTest, AFileThatCannotBeMadeIsTheCallersError) {
    EXPECT_THROW(Connection("/nonexistent-directory/queue.db", ThrowAs<relay::QueueError>),
                 relay::QueueError);
    EXPECT_THROW(Connection("/nonexistent-directory/store.db"), Error);
}

}  // namespace
}  // namespace kalvex::sqlite
