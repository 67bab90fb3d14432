// The tests' PostgreSQL server itself: the role's database, a stop, a kill
// and a start on the same data, and a synchronous standby promoted after
// its primary died, with every committed row on it.
#include "postgres_server.h"

#include <gtest/gtest.h>

namespace kalvex::test {
namespace {

TEST(PostgresServerTest, KeepsItsDataOverAStopAndAKill) {
    KALVEX_SKIP_WITHOUT_POSTGRES();
    PostgresServer server(PostgresServer::Options{true});
    ASSERT_EQ(server.Error(), "");
    std::string name;
    server.NewDatabase(&name);
    // The role owns its schema and may make tables there, not elsewhere.
    server.Execute(
        "SET ROLE kalvex; CREATE TABLE kalvex.t (n int); INSERT INTO kalvex.t VALUES (1)", name);
    EXPECT_THROW(server.Execute("SET ROLE kalvex; CREATE TABLE public.t (n int)", name),
                 std::runtime_error);
    ASSERT_TRUE(server.Stop(true));
    EXPECT_THROW(server.Execute("SELECT 1"), std::runtime_error);
    ASSERT_TRUE(server.Start());
    server.Execute("INSERT INTO kalvex.t VALUES (2)", name);
    server.Kill9();
    EXPECT_FALSE(server.Running());
    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_EQ(server.Execute("SELECT sum(n) FROM kalvex.t", name), "3");
    EXPECT_EQ(server.Execute("SELECT 1", "postgres"), "1");
}

TEST(PostgresServerTest, PromotedStandbyHasEveryCommit) {
    KALVEX_SKIP_WITHOUT_POSTGRES();
    PostgresServer primary;
    ASSERT_EQ(primary.Error(), "");
    primary.Execute("CREATE TABLE t (n int)");
    std::unique_ptr<PostgresServer> standby = primary.StartStandby(true);
    ASSERT_EQ(standby->Error(), "");
    // Synchronous: once the commit returns, the standby has it.
    primary.Execute("INSERT INTO t VALUES (7)");
    primary.Kill9();
    ASSERT_TRUE(standby->Promote()) << standby->Error();
    standby->Execute("INSERT INTO t VALUES (8)");
    EXPECT_EQ(standby->Execute("SELECT sum(n) FROM t"), "15");
}

}  // namespace
}  // namespace kalvex::test
