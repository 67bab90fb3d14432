// The relay's configuration file: every key read into the structure the
// daemon uses, every mistake named by file and line, and the secret files
// read by their rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "relay_config.h"
#include "scratch_directory.h"

namespace kalvex::relay {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

const char* const kHead = "login = monitoring\npassword = secret\n";

// A certificate for the CA file checks (what it certifies does not matter).
const char* const kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBezCCASGgAwIBAgIUKXd0lqki7t/6sWtWNLkC3irJNuowCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHdGVzdC1jYTAgFw0yNjEyMjYwOTUwNDJaGA8yMTI2MTIwMjA5
NTA0MlowEjEQMA4GA1UEAwwHdGVzdC1jYTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABF4wSsQEez3B/AxkiY8SC/rUI0AeAW9t9bNFHDXREHa/wfzSzWX0qTIRw1hR
SJXYgKSmEsVWyw5sGV7rOqmdRiWjUzBRMB0GA1UdDgQWBBSt4hsfohbTibBb7+jr
QhefZ6FlmzAfBgNVHSMEGDAWgBSt4hsfohbTibBb7+jrQhefZ6FlmzAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQCq/QKBd7G/z0ggywPuPiqlzW1K
DiydrizV5M8VsYkUgQIgGfA/dezlXKubxwmgiDE/pkriJSLlfAb6gKfN6RE+v/c=
-----END CERTIFICATE-----
)";

// Recipients as the intake checks them, for the test: digits and "+".
std::string DigitsOnly(const std::string& recipient) {
    return recipient.find_first_not_of("+0123456789 ") == std::string::npos
               ? ""
               : "expected a telephone number";
}

TEST(RelayConfig, ReadsEveryGlobalKeyAndEachRoute) {
    const LoadedRelayConfig loaded =
        ParseRelayConfig("smsd.conf",
                         "# the relay\n"
                         "listen = ::1\n"
                         "port = 9999\n"
                         "senders = 8\n"
                         "min_credit = 25.5\n"
                         "daily_cap = 200\n"
                         "max_parts = 2\n"
                         "database = /tmp/q.db\n"
                         "token_file = /etc/kalvex/token\n"
                         "login = monitoring\n"
                         "password_file = /etc/kalvex/password\n"
                         "gateway = [::1]:18444\n"
                         "ca_file = /etc/ssl/ca.pem\n"
                         "tls_resumption = false\n"
                         "[route critical]\n"
                         "recipients = +420 601 234 567, 420602345678\n"
                         "template = \"{status} {alertname} \"\n"
                         "send_resolved = yes\n"
                         "rate = 5 per 10m\n"
                         "fallback = +420603456789\n"
                         "fallback_after = 15m\n"
                         "expires_in = 2h\n"
                         "retry_window = 90s\n"
                         "time_zone = Europe/Prague\n"
                         "recipients.Critical = 603456789\n"
                         "recipients.page-1 = 604567890, 605678901\n"
                         "quiet = 22:00-07:30\n"
                         "resend_unconfirmed = true\n"
                         "  [ route  info ]  \n"
                         "recipients = 601\n",
                         DigitsOnly);
    ASSERT_TRUE(loaded.config) << loaded.error;
    const RelayConfig& c = *loaded.config;
    EXPECT_EQ(c.file, "smsd.conf");
    EXPECT_EQ(c.listen, "::1");
    EXPECT_TRUE(c.ListensOnLoopback());
    EXPECT_EQ(c.port, 9999u);
    EXPECT_EQ(c.senders, 8u);
    EXPECT_FALSE(c.tlsResumption);
    EXPECT_EQ(c.minCredit, 25.5);
    EXPECT_EQ(c.dailyCap, 200u);
    EXPECT_EQ(c.maxParts, 2u);
    EXPECT_EQ(c.Flood().dailyCap, 200u);
    EXPECT_EQ(c.database, "/tmp/q.db");
    EXPECT_EQ(c.tokenFile, "/etc/kalvex/token");
    EXPECT_EQ(c.login, "monitoring");
    EXPECT_EQ(c.passwordFile, "/etc/kalvex/password");
    EXPECT_EQ(c.password, "");          // named, not read
    EXPECT_EQ(c.gatewayHost, "[::1]");  // kept in brackets, as a URL writes it
    EXPECT_EQ(c.gatewayPort, 18444);
    EXPECT_EQ(c.caFile, "/etc/ssl/ca.pem");

    ASSERT_EQ(c.routes.size(), 2u);
    const RouteConfig* critical = c.Route("critical");
    ASSERT_NE(critical, nullptr);
    EXPECT_EQ(critical->line, 15);
    EXPECT_EQ(critical->recipients, (std::vector<std::string>{"+420 601 234 567", "420602345678"}));
    ASSERT_TRUE(critical->alertTemplate);
    Notification n;
    n.status = "firing";
    n.commonLabels = {{"alertname", "DiskFull"}};
    EXPECT_EQ(critical->alertTemplate->Render(n, 1).text, "FIRING DiskFull ");
    EXPECT_TRUE(critical->sendResolved);
    ASSERT_TRUE(critical->rate);
    EXPECT_EQ(critical->rate->count, 5u);
    EXPECT_EQ(critical->rate->per, minutes(10));
    EXPECT_EQ(critical->fallback, "+420603456789");
    EXPECT_EQ(critical->fallbackAfter, minutes(15));
    EXPECT_EQ(critical->expiresIn, hours(2));
    EXPECT_EQ(critical->retryWindow, std::chrono::seconds(90));
    EXPECT_EQ(critical->timeZone, "Europe/Prague");
    EXPECT_EQ(critical->severityRecipients,
              (std::map<std::string, std::vector<std::string>>{
                  {"critical", {"603456789"}}, {"page-1", {"604567890", "605678901"}}}));
    ASSERT_TRUE(critical->quiet);
    EXPECT_EQ(QuietHoursText(*critical->quiet), "22:00-07:30");
    EXPECT_TRUE(critical->resendUnconfirmed);

    const RouteConfig* info = c.Route("info");
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->alertTemplate);
    EXPECT_FALSE(info->sendResolved);
    EXPECT_FALSE(info->rate);
    EXPECT_EQ(info->fallback, "");
    EXPECT_EQ(info->expiresIn, hours(1));
    EXPECT_EQ(info->retryWindow, minutes(5));
    EXPECT_EQ(info->timeZone, "UTC");
    EXPECT_TRUE(info->severityRecipients.empty());
    EXPECT_FALSE(info->quiet);
    EXPECT_FALSE(info->resendUnconfirmed);
    EXPECT_EQ(c.Route("none"), nullptr);
}

TEST(RelayConfig, DefaultsAreLoopbackFourSendersAndThreeParts) {
    const LoadedRelayConfig loaded = ParseRelayConfig("f", kHead);
    ASSERT_TRUE(loaded.config) << loaded.error;
    const RelayConfig& c = *loaded.config;
    EXPECT_EQ(c.listen, "127.0.0.1");
    EXPECT_TRUE(c.ListensOnLoopback());
    EXPECT_EQ(c.port, kDefaultPort);
    EXPECT_EQ(c.senders, 4u);
    EXPECT_TRUE(c.tlsResumption);
    EXPECT_EQ(c.minCredit, 0);
    EXPECT_EQ(c.dailyCap, 0u);
    EXPECT_EQ(c.maxParts, 3u);
    EXPECT_EQ(c.database, "/var/lib/kalvex-smsd/queue.db");
    EXPECT_EQ(c.relayName, "");
    EXPECT_EQ(c.lease, std::chrono::seconds(10));
    EXPECT_EQ(c.heartbeat, std::chrono::seconds(3));
    EXPECT_EQ(c.password, "secret");
    EXPECT_EQ(c.gatewayHost, "");
    EXPECT_EQ(c.gatewayPort, 0);
    EXPECT_TRUE(c.routes.empty());
    for (const char* address : {"127.0.0.2", "localhost", "::1"}) {
        RelayConfig other = c;
        other.listen = address;
        EXPECT_TRUE(other.ListensOnLoopback()) << address;
    }
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1", "::ffff:127.0.0.1"}) {
        RelayConfig other = c;
        other.listen = address;
        EXPECT_FALSE(other.ListensOnLoopback()) << address;
    }
}

TEST(RelayConfig, EveryMistakeIsNamedByFileAndLine) {
    const std::string head = kHead;
    const std::string route = "[route r]\nrecipients = 601\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {head + "port 80\n", "f:3: expected 'key = value' or '[route NAME]'"},
        {head + "colour = red\n",
         "f:3: unknown key 'colour' (known here: listen, port, senders, min_credit, daily_cap, "
         "max_parts, database, token_file, login, password, password_file, gateway, ca_file, "
         "keep, tls_resumption, database_url_file, relay_name, lease, heartbeat)"},
        {head + "password: s3=cret\n",
         "f:3: unknown key (known here: listen, port, senders, "
         "min_credit, daily_cap, max_parts, database, token_file, "
         "login, password, password_file, gateway, ca_file, keep, tls_resumption, "
         "database_url_file, relay_name, lease, heartbeat)"},
        {head + "port = 1\nport = 2\n", "f:4: 'port' given twice (first on line 3)"},
        {head + "port = 65536\n", "f:3: port: expected a whole number from 0 to 65535"},
        {head + "port = 8o\n", "f:3: port: expected a whole number from 0 to 65535"},
        {head + "senders = 0\n", "f:3: senders: expected a whole number from 1 to 64"},
        {head + "tls_resumption = maybe\n", "f:3: tls_resumption: expected true or false"},
        {head + "keep = 1d\n",
         "f:3: keep: at least 2d, so that a message is kept while its report is asked for"},
        {head + "keep = soon\n", "f:3: keep: expected a duration such as 90s, 10m, 2h or 1d"},
        {head + "max_parts = 11\n", "f:3: max_parts: expected a whole number from 1 to 10"},
        {head + "daily_cap = -1\n", "f:3: daily_cap: expected a whole number from 0 to 1000000000"},
        {head + "min_credit = 2,5\n",
         "f:3: min_credit: expected a number of at least 0, such as 25.5"},
        {head + "min_credit = -1\n",
         "f:3: min_credit: expected a number of at least 0, such as 25.5"},
        {head + "listen = example.org\n",
         "f:3: listen: expected an IPv4 or IPv6 address, or localhost"},
        {head + "gateway = host:0\n",
         "f:3: gateway: expected HOST, HOST:PORT, [IPv6] or [IPv6]:PORT (port 1 to 65535)"},
        {head + "database =\n", "f:3: database: empty"},
        {head + "recipients = 601\n", "f:3: 'recipients' belongs in a '[route NAME]' section"},
        {head + route + "port = 1\n",
         "f:5: 'port' is a global key: put it before the first section"},
        {head + route + "colour = red\n",
         "f:5: unknown key 'colour' (known in a route: recipients, template, send_resolved, rate, "
         "fallback, fallback_after, expires_in, retry_window, time_zone, quiet, "
         "resend_unconfirmed, recipients.SEVERITY)"},
        {head + "[route]\n",
         "f:3: expected '[route NAME]' (NAME of letters, digits, '-', '_', '.')"},
        {head + "[route a/b]\n",
         "f:3: expected '[route NAME]' (NAME of letters, digits, '-', '_', '.')"},
        {head + "[group a]\n",
         "f:3: expected '[route NAME]' (NAME of letters, digits, '-', '_', '.')"},
        {head + "[route a\n", "f:3: expected '[route NAME]'"},
        {head + route + "[route r]\n", "f:5: route 'r' given twice (first on line 3)"},
        {head + "[route a]\n[route b]\nrecipients = 1\n", "f:3: route 'a' has no recipients"},
        {head + "[route a]\nrecipients = 1\n[route b]\n", "f:5: route 'b' has no recipients"},
        {head + "[route a]\nrecipients = 601,,602\n", "f:4: recipients: an empty recipient"},
        {head + "[route a]\nrecipients = 601, abc\n",
         "f:4: recipients: expected a telephone number"},
        {head + route + "fallback = x\n", "f:5: fallback: expected a telephone number"},
        {head + route + "rate = 5/10m\n",
         "f:5: rate: expected 'COUNT per DURATION', such as 5 per 10m"},
        {head + route + "expires_in = 1 hour\n",
         "f:5: expires_in: expected a duration such as 90s, 10m, 2h or 1d"},
        {head + route + "expires_in = 8d\n",
         "f:5: expires_in: at most 7d, the longest a message may wait"},
        {head + route + "retry_window = 2d\n",
         "f:5: retry_window: at most 1d (keep it shorter than Alertmanager's repeat_interval)"},
        {head + route + "retry_window = soon\n",
         "f:5: retry_window: expected a duration such as 90s, 10m, 2h or 1d"},
        // A lone quote is not kept as part of the value (nor shown: it may be a password).
        {"login = \"kiwi\npassword = s3=cret\n",
         "f:1: login: a value that opens with a double quote must close with one"},
        {"login = l\npassword = \"s3=cret\n",
         "f:2: password: a value that opens with a double quote must close with one"},
        {head + route + "template = \"\n",
         "f:5: template: a value that opens with a double quote must close with one"},
        {head + route + "fallback_after = 0s\n",
         "f:5: fallback_after: expected a duration such as 90s, 10m, 2h or 1d"},
        {head + route + "send_resolved = maybe\n", "f:5: send_resolved: expected true or false"},
        {head + route + "quiet = 22-7\n",
         "f:5: quiet: expected the hours as HH:MM-HH:MM, such as 22:00-07:00"},
        {head + route + "quiet = 07:00-07:00\n",
         "f:5: quiet: expected the hours as HH:MM-HH:MM, such as 22:00-07:00"},
        {head + route + "resend_unconfirmed = twice\n",
         "f:5: resend_unconfirmed: expected true or false"},
        {head + route + "recipients.critical = 601, x\n",
         "f:5: recipients.critical: expected a telephone number"},
        {head + route + "recipients.critical = 601\nrecipients.critical = 602\n",
         "f:6: 'recipients.critical' given twice (first on line 5)"},
        {head + route + "recipients.a/b = 601\n",
         "f:5: unknown key (known in a route: recipients, template, "
         "send_resolved, rate, fallback, fallback_after, expires_in, retry_window, time_zone, "
         "quiet, resend_unconfirmed, recipients.SEVERITY)"},
        {head + route + "template = {status} {nope}\n",
         "f:5: template: unknown placeholder {nope} at character 10"},
        {head + route + "template = {#alerts}{label:instance}\n",
         "f:5: template: {#alerts} at character 1 without its {/alerts}"},
        {head + route + "time_zone = Europe/Atlantis\n",
         "f:5: time_zone: unknown time zone 'Europe/Atlantis' (expected a name of the system's "
         "tzdata, such as Europe/Prague or UTC)"},
        {head + route + "time_zone = ../../../etc/passwd\n",
         "f:5: time_zone: unknown time zone '../../../etc/passwd' (expected a name of the "
         "system's tzdata, such as Europe/Prague or UTC)"},
        {"password = s\n", "f: no login: put 'login = ...' before the first section"},
        {"login = l\n",
         "f: no password: put 'password_file = PATH' (or 'password = ...') before the first "
         "section"},
        {head + "password_file = /p\n", "f:3: give either password or password_file, not both"},
        {head + "relay_name = db 1\n", "f:3: relay_name: 1 to 64 letters, digits, '-', '_' or '.'"},
        {head + "relay_name = " + std::string(65, 'a') + "\n",
         "f:3: relay_name: 1 to 64 letters, digits, '-', '_' or '.'"},
        {head + "relay_name = a/b\n", "f:3: relay_name: 1 to 64 letters, digits, '-', '_' or '.'"},
        {head + "lease = 1s\n", "f:3: lease: from 2s to 10m"},
        {head + "heartbeat = 0s\n", "f:3: heartbeat: expected a duration such as 90s, 10m, 2h or 1d"},
        {head + "lease = 4s\nheartbeat = 3s\n",
         "f:4: heartbeat: at most half the lease (4 s), so that a late renewal does not lose it"},
    };
    for (const auto& c : cases) {
        const LoadedRelayConfig loaded = ParseRelayConfig("f", c.text, DigitsOnly);
        EXPECT_FALSE(loaded.config) << c.text;
        EXPECT_EQ(loaded.error, c.error) << c.text;
        EXPECT_EQ(loaded.error.find("s3=cret"), std::string::npos);
    }
}

TEST(RelayConfig, RelayNameLeaseAndHeartbeatAreRead) {
    const LoadedRelayConfig loaded = ParseRelayConfig(
        "f", std::string(kHead) + "relay_name = db-relay.1\nlease = 30s\nheartbeat = 5s\n");
    ASSERT_TRUE(loaded.config) << loaded.error;
    EXPECT_EQ(loaded.config->relayName, "db-relay.1");
    EXPECT_EQ(loaded.config->lease, std::chrono::seconds(30));
    EXPECT_EQ(loaded.config->heartbeat, std::chrono::seconds(5));
}

TEST(RelayConfig, ByteOrderMarkAtTheStartIsSkippedAndQuotesKeepBlanks) {
    const LoadedRelayConfig loaded =
        ParseRelayConfig("f", "\xEF\xBB\xBFlogin = \" monitoring \"\npassword = \"\"kiwi\"\n");
    ASSERT_TRUE(loaded.config) << loaded.error;
    EXPECT_EQ(loaded.config->login, " monitoring ");
    EXPECT_EQ(loaded.config->password, "\"kiwi");
    // Only at the start.
    EXPECT_EQ(ParseRelayConfig("f", std::string(kHead) + "\xEF\xBB\xBFport = 1\n")
                  .error.rfind("f:3: unknown key", 0),
              0u);
}

TEST(RelayConfig, ExampleFileParsesWithEverySettingItShowsTurnedOn) {
    std::ifstream file(KALVEX_SMSD_CONF_EXAMPLE);
    ASSERT_TRUE(file) << KALVEX_SMSD_CONF_EXAMPLE;
    // Its commented settings ("#key = value", "#[route NAME]") turned on.
    std::string text;
    std::string line;
    int turnedOn = 0;
    static const std::regex kSetting(R"(^#(\[route |[a-z_.]+ = ))");
    while (std::getline(file, line)) {
        if (std::regex_search(line, kSetting)) {
            line.erase(0, 1);
            ++turnedOn;
        }
        text += line + "\n";
    }
    const LoadedRelayConfig plain = ParseRelayConfig("example", text, DigitsOnly);
    ASSERT_TRUE(plain.config) << plain.error;
    EXPECT_EQ(plain.config->login, "your-login");
    EXPECT_EQ(plain.config->passwordFile, "/run/credentials/kalvex-smsd.service/password");
    ASSERT_EQ(plain.config->routes.size(), 2u);
    EXPECT_TRUE(plain.config->Route("critical")->rate);
    EXPECT_TRUE(plain.config->Route("info")->alertTemplate);
    EXPECT_TRUE(plain.config->Route("info")->quiet);
    EXPECT_FALSE(plain.config->Route("critical")->quiet);
    EXPECT_TRUE(plain.config->Route("critical")->resendUnconfirmed);
    EXPECT_EQ(plain.config->Route("critical")->severityRecipients.count("critical"), 1u);
    EXPECT_EQ(plain.config->port, kDefaultPort);  // the defaults it shows are the real ones
    EXPECT_EQ(plain.config->senders, 4u);
    EXPECT_TRUE(plain.config->tlsResumption);
    EXPECT_EQ(plain.config->maxParts, 3u);
    EXPECT_GT(turnedOn, 0);
}

// ---- the files -------------------------------------------------------------

class RelayConfigFiles : public testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string path = dir_.Path() + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    test::ScratchDirectory dir_;
};

TEST_F(RelayConfigFiles, SecretsAreReadFromTheirFilesByTheSecretFileRule) {
    const std::string password = Write("password", "pa$$ word\nignored\n");
    const std::string token = Write("token", "  t0ken  \n");
    const std::string ca = Write("ca.pem", kCertificate, 0644);
    const std::string conf =
        Write("smsd.conf",
              "login = l\npassword_file = " + password + "\ntoken_file = " + token +
                  "\nlisten = 0.0.0.0\nca_file = " + ca + "\n",
              0640);
    const LoadedRelayConfig loaded = LoadRelayConfig(conf);
    ASSERT_TRUE(loaded.config) << loaded.error;
    EXPECT_EQ(loaded.config->password, "pa$$ word");
    EXPECT_EQ(loaded.config->token, "t0ken");
    EXPECT_EQ(loaded.config->file, conf);

    // Others may read the file: refused by the rule, naming the fix.
    chmod(conf.c_str(), 0644);
    const LoadedRelayConfig open = LoadRelayConfig(conf);
    EXPECT_FALSE(open.config);
    EXPECT_NE(open.error.find(conf + " may hold a secret, but others may read it (mode 0644)"),
              std::string::npos)
        << open.error;
    EXPECT_NE(open.error.find("chmod g-w,o-rwx"), std::string::npos) << open.error;
}

TEST_F(RelayConfigFiles, ProblemsWithTheNamedFilesNameTheLineThatNamedThem) {
    const std::string password = Write("password", "secret\n");
    const std::string openPassword = Write("open-password", "secret\n", 0604);
    const std::string emptyToken = Write("empty-token", "\nsecond\n");
    const std::string missing = dir_.Path() + "/missing";
    const std::string notCa = Write("not-ca.pem", "-----BEGIN CERTIFICATE-----\nxx\n", 0644);
    const std::string brokenQueue = Write("broken.db", "this is no database\n");
    const std::string goodQueue = Write("good.db", std::string("SQLite format 3\0", 16) + "...");
    const struct {
        std::string text;
        std::string error;  // the start of the message
    } cases[] = {
        {"login = l\npassword_file = " + missing + "\n",
         ":2: password file " + missing + ": No such file or directory"},
        {"login = l\npassword_file = " + openPassword + "\n",
         ":2: password file " + openPassword + " may hold a secret, but others may read it"},
        {"login = l\npassword_file = " + password + "\ntoken_file = " + emptyToken + "\n",
         ":3: token file " + emptyToken + ": its first line is empty"},
        {"login = l\npassword = p\nca_file = " + missing + "\n",
         ":3: cannot read the CA file " + missing + ": No such file or directory"},
        {"login = l\npassword = p\n\nlisten = ::\n",
         ":4: listening beyond loopback needs a bearer token: set token_file"},
        {"login = l\npassword = p\nca_file = " + notCa + "\n",
         ":3: the CA file " + notCa + " holds no PEM certificate"},
        {"login = l\npassword = p\nca_file = " + dir_.Path() + "\n",
         ":3: the CA file " + dir_.Path() + " is not a regular file"},
        {"login = l\npassword = p\ndatabase = " + missing + "/queue.db\n",
         ":3: the queue's folder " + missing + ": No such file or directory"},
        {"login = l\npassword = p\ndatabase = " + password + "/queue.db\n",
         ":3: the queue's folder " + password + " is not a folder"},
        {"login = l\npassword = p\ndatabase = " + brokenQueue + "\n",
         ":3: the queue " + brokenQueue + " is not an SQLite database"},
    };
    for (const auto& c : cases) {
        const std::string conf = Write("smsd.conf", c.text);
        const LoadedRelayConfig loaded = LoadRelayConfig(conf);
        EXPECT_FALSE(loaded.config) << c.text;
        EXPECT_EQ(loaded.error.rfind(conf + c.error, 0), 0u) << loaded.error;
        EXPECT_EQ(loaded.error.find("secret\n"), std::string::npos);
    }
    // A queue that is an SQLite file, or not there yet, is usable.
    for (const std::string& queue : {goodQueue, dir_.Path() + "/new.db"}) {
        const LoadedRelayConfig usable = LoadRelayConfig(
            Write("smsd.conf", "login = l\npassword = p\ndatabase = " + queue + "\n"));
        EXPECT_TRUE(usable.config) << usable.error;
    }
    const LoadedRelayConfig absent = LoadRelayConfig(missing);
    EXPECT_EQ(absent.error, missing + ": No such file or directory");
}

// The shared queue's connection string is a secret (it may hold a
// password): read from its file by the secret-file rule, never shown.
TEST_F(RelayConfigFiles, PostgresQueueIsReachedThroughTheSecretUrlFile) {
    const std::string url = Write("url",
                                  "postgresql://kalvex:s3cret@db1,db2/kalvex"
                                  "?target_session_attrs=read-write\nignored\n");
    const std::string openUrl = Write("open-url", "host=db1 password=s3cret\n", 0644);
    const std::string emptyUrl = Write("empty-url", "\nhost=db1\n");
    const struct {
        std::string text;
        std::string error;  // the start of the message
    } cases[] = {
        {"login = l\npassword = p\ndatabase = postgresql\n",
         ":3: database = postgresql needs database_url_file = PATH"},
        {"login = l\npassword = p\ndatabase_url_file = " + url + "\n",
         ":3: database_url_file goes with database = postgresql"},
        {"login = l\npassword = p\ndatabase = postgresql\ndatabase_url_file = " + openUrl + "\n",
         ":4: database URL file " + openUrl + " may hold a secret, but others may read it"},
        {"login = l\npassword = p\ndatabase = postgresql\ndatabase_url_file = " + emptyUrl + "\n",
         ":4: database URL file " + emptyUrl + ": its first line is empty"},
    };
    for (const auto& c : cases) {
        const std::string conf = Write("smsd.conf", c.text);
        const LoadedRelayConfig loaded = LoadRelayConfig(conf);
        EXPECT_FALSE(loaded.config) << c.text;
        EXPECT_EQ(loaded.error.rfind(conf + c.error, 0), 0u) << loaded.error;
        EXPECT_EQ(loaded.error.find("s3cret"), std::string::npos) << loaded.error;
    }
    const LoadedRelayConfig usable = LoadRelayConfig(
        Write("smsd.conf",
              "login = l\npassword = p\ndatabase = postgresql\ndatabase_url_file = " + url + "\n"));
    ASSERT_TRUE(usable.config) << usable.error;
    EXPECT_TRUE(usable.config->SharedQueue());
    EXPECT_EQ(usable.config->databaseUrl,
              "postgresql://kalvex:s3cret@db1,db2/kalvex?target_session_attrs=read-write");
    // A path stays a file's, as before.
    const LoadedRelayConfig file = LoadRelayConfig(
        Write("smsd.conf", "login = l\npassword = p\ndatabase = " + dir_.Path() + "/q.db\n"));
    ASSERT_TRUE(file.config) << file.error;
    EXPECT_FALSE(file.config->SharedQueue());
}

}  // namespace
}  // namespace kalvex::relay
