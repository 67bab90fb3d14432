// The queue's two backends for tests that show one behaviour on both: a
// SQLite file in a scratch folder, or a fresh database on the test program's
// own PostgreSQL server (made on first use, skipped where PostgreSQL is not
// installed).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "postgres_server.h"
#include "queue/postgres_queue.h"
#include "queue/sqlite_queue.h"
#include "scratch_directory.h"

namespace kalvex::relay {

enum class Backend { kSqlite, kPostgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

// The test program's one server, stopped and removed at its exit.
inline test::PostgresServer& TestServer() {
    static test::PostgresServer server;
    return server;
}

// Commits made by either backend's writer.
inline std::uint64_t Commits(Queue& queue) {
    if (auto* sqlite = dynamic_cast<SqliteQueue*>(&queue)) {
        return sqlite->Commits();
    }
    return dynamic_cast<PostgresQueue&>(queue).Commits();
}

// A fixture whose queue is kept by GetParam()'s backend; Open() again opens
// the same queue (as after a restart of its relay).
class BackendTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::kPostgres) {
            KALVEX_SKIP_WITHOUT_POSTGRES();
            ASSERT_EQ(TestServer().Error(), "");
            url_ = TestServer().NewDatabase();
        }
    }
    std::string Path() const { return scratch_.Path() + "/queue.db"; }
    std::unique_ptr<Queue> Open(FloodRules rules = {}) const {
        if (GetParam() == Backend::kPostgres) {
            return std::make_unique<PostgresQueue>(url_, std::move(rules));
        }
        return std::make_unique<SqliteQueue>(Path(), std::move(rules));
    }
    const std::string& Url() const { return url_; }

    test::ScratchDirectory scratch_;
    std::string url_;
};

#define KALVEX_ON_BOTH_BACKENDS(fixture)        \
    INSTANTIATE_TEST_SUITE_P(Backends, fixture, \
                             ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName)

}  // namespace kalvex::relay
