// `kalvex-smsd --check-config` with the queue on PostgreSQL, against the
// test program's own server: a database it may use passes; a server that
// does not answer, a role without a schema of its own and a schema newer
// than the relay's are each named in one line (exit 78), never with the
// connection string's password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "child_process.h"
#include "postgres_server.h"
#include "queue/postgres_queue.h"
#include "scratch_directory.h"

namespace kalvex::test {
namespace {

TEST(PostgresCheckConfigTest, NamesWhatIsWrongWithTheDatabaseInOneLine) {
    KALVEX_SKIP_WITHOUT_POSTGRES();
    PostgresServer server;
    ASSERT_EQ(server.Error(), "");
    std::string name;
    const std::string url = server.NewDatabase(&name) + " password=kiwi-db";
    std::string newerName;
    const std::string newer = server.NewDatabase(&newerName);
    { relay::PostgresQueue migrated(newer); }
    server.Execute("INSERT INTO kalvex.schema_version (version) VALUES (" +
                       std::to_string(relay::PostgresQueue::kSchemaVersion + 1) + ")",
                   newerName);
    server.Execute("CREATE ROLE visitor LOGIN");

    ScratchDirectory scratch;
    const std::string dir = scratch.Path();
    const auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), 0600);
    };
    write(dir + "/password", "kiwi\n");
    const struct {
        std::string url;
        int status;
        std::string says;
    } kCases[] = {
        {url, 0, "configuration usable"},
        {"host=" + dir + " port=1 dbname=none user=kalvex password=kiwi-db", 78,
         "database_url_file: the queue's database: cannot connect to the database"},
        {server.ConnectionString(name, "visitor") + " password=kiwi-db", 78,
         "database_url_file: the database's role may not make tables in its schema (public)"},
        {newer + " password=kiwi-db", 78,
         "database_url_file: the queue's database has schema version " +
             std::to_string(relay::PostgresQueue::kSchemaVersion + 1) + ", newer than version " +
             std::to_string(relay::PostgresQueue::kSchemaVersion)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        write(dir + "/url", c.url + "\n");
        write(dir + "/smsd.conf",
              "login = monitoring\npassword_file = " + dir +
                  "/password\ndatabase = postgresql\ndatabase_url_file = " + dir + "/url\n");
        const Finished check =
            RunProgram({KALVEX_SMSD_PATH, "--config", dir + "/smsd.conf", "--check-config"});
        EXPECT_EQ(check.exitStatus, c.status) << check.err;
        EXPECT_NE((check.out + check.err).find(c.says), std::string::npos)
            << check.out << check.err;
        EXPECT_EQ(check.err.find("kiwi"), std::string::npos) << check.err;
        EXPECT_LE(std::count(check.err.begin(), check.err.end(), '\n'), 1) << check.err;
    }
}

}  // namespace
}  // namespace kalvex::test
