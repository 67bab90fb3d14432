// The sandbox's command line: values, refused combinations, the loopback
// rule, and amounts of money.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "state/money.h"

namespace kalvex::sandbox {
namespace {

using Arguments = std::vector<std::string>;

TEST(SandboxOptionsTest, ReadsValuesInBothForms) {
    const Options defaults = ParseOptions({});
    EXPECT_EQ(defaults.listenAddress, "127.0.0.1");
    EXPECT_EQ(defaults.port, 18443);
    // Money is held in cents: 10000 is 100.00 and the price of 125 is 1.25.
    EXPECT_EQ(defaults.credit, 10000);
    EXPECT_EQ(defaults.price, 125);
    EXPECT_EQ(defaults.deliveryDelay, std::chrono::milliseconds(12000));
    EXPECT_EQ(defaults.slowAnswerDelay, std::chrono::milliseconds(3000));
    EXPECT_FALSE(defaults.quiet);
    EXPECT_EQ(defaults.keep, 100000u);
    EXPECT_EQ(defaults.uiPort, 18480);
    EXPECT_EQ(defaults.dbFile, "");
    EXPECT_EQ(defaults.handshakeTimeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(defaults.headTimeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(defaults.bodyTimeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(defaults.idleTimeout, std::chrono::milliseconds(30000));

    // Mixes "--name value" with "--name=value" in one command line. The amounts are decimal, so
    // "5" becomes 500 cents and "0.5" becomes 50.
    const Options options =
        ParseOptions({"--port=0", "--listen", "::1", "--credit", "5", "--price=0.5",
                      "--delivery-delay-ms", "0", "--slow-ms=250", "--quiet", "--ready-file",
                      "/tmp/port", "--cert", "c.pem", "--key=k.pem"});
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.listenAddress, "::1");
    EXPECT_EQ(options.credit, 500);
    EXPECT_EQ(options.price, 50);
    // Zero is a valid delivery delay, while the next test refuses it for the head timeout.
    EXPECT_EQ(options.deliveryDelay, std::chrono::milliseconds(0));
    EXPECT_EQ(options.slowAnswerDelay, std::chrono::milliseconds(250));
    EXPECT_TRUE(options.quiet);
    EXPECT_EQ(options.readyFile, "/tmp/port");
    EXPECT_EQ(options.certFile, "c.pem");
    EXPECT_EQ(options.keyFile, "k.pem");

    // The same address is refused in the next test, where --allow-remote is not given.
    EXPECT_EQ(ParseOptions({"--listen", "192.0.2.1", "--allow-remote"}).listenAddress, "192.0.2.1");

    // Each limit gets a different number, so a value stored in the wrong field would show.
    const Options limits =
        ParseOptions({"--keep", "7", "--handshake-timeout-ms=11", "--head-timeout-ms", "12",
                      "--body-timeout-ms", "13", "--idle-timeout-ms=14"});
    EXPECT_EQ(limits.keep, 7u);
    EXPECT_EQ(limits.handshakeTimeout, std::chrono::milliseconds(11));
    EXPECT_EQ(limits.headTimeout, std::chrono::milliseconds(12));
    EXPECT_EQ(limits.bodyTimeout, std::chrono::milliseconds(13));
    EXPECT_EQ(limits.idleTimeout, std::chrono::milliseconds(14));

    const Options remote = ParseOptions({"--allow-remote", "--allow-host", "A.test",
                                         "--allow-host=b.test", "--token-file", "t"});
    // A repeated --allow-host adds to the list and names are lowered to small letters, "A.test" to
    // "a.test". A repeated --port replaces the earlier value instead.
    EXPECT_EQ(remote.allowedHosts, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(remote.tokenFile, "t");
    EXPECT_EQ(ParseOptions({"--port", "5", "--port=6"}).port, 6) << "the last one counts";

    const Options inbox = ParseOptions({"--ui-port", "0", "--db=/tmp/inbox.db"});
    EXPECT_EQ(inbox.uiPort, 0);
    EXPECT_EQ(inbox.dbFile, "/tmp/inbox.db");
}

TEST(SandboxOptionsTest, RefusesWhatCannotBeUsedWithoutRepeatingTheValue) {
    // Rows cover values just out of range (65536), a missing value, and options that depend on or
    // exclude others: --allow-host needs --allow-remote, --cert needs --key, and the pair cannot
    // be combined with --state-dir. The last three put a password on the command line, which is
    // refused in every form tried.
    const Arguments kRefused[] = {
        {"--listen", "0.0.0.0"},
        {"--listen=192.0.2.1"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port"},
        {"--credit", "1.255"},
        {"--slow-ms", "1.5"},
        {"--keep", "0"},
        {"--ui-port", "65536"},
        {"--db"},
        {"--keep=-5"},
        {"--head-timeout-ms", "0"},
        {"--idle-timeout-ms=x"},
        {"--quiet=yes"},
        {"--allow-host", "a.test"},
        {"--allow-remote", "--allow-host", "a:b"},
        {"--cert", "c.pem"},
        {"--ca", "ca.pem"},
        {"--cert", "c.pem", "--key", "k.pem", "--state-dir", "d"},
        {"--password", "s3cr3t"},
        {"--accounts=kiwi:s3cr3t"},
        {"kiwi:s3cr3t"},
    };
    for (const Arguments& arguments : kRefused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        try {
            ParseOptions(arguments);
            // Records the failure without throwing, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const OptionsError& error) {
            // Only the last three rows contain this text. An error message that repeated the
            // argument would print a password to wherever errors are shown.
            EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
        }
    }
}

TEST(SandboxOptionsTest, OnlyLoopbackAddressesCountAsLoopback) {
    const struct {
        const char* address;
        bool loopback;
    } kCases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"::1", true},
        {"localhost", true},
        {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false},
        {"::", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"localhost.example", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
    }
}

TEST(SandboxMoneyTest, ReadsAndWritesTwoDecimals) {
    // An empty optional means the text is refused. One decimal counts as tenths, so "1.5" is 150,
    // and a third decimal is refused rather than rounded. The last row is too large for 64 bits
    // and must not wrap around to some other amount.
    const struct {
        const char* text;
        std::optional<Cents> cents;
    } kParsed[] = {
        {"100", 10000},
        {"1.25", 125},
        {"1.5", 150},
        {"0.05", 5},
        {"0", 0},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"1.255", std::nullopt},
        {"-1", std::nullopt},
        {"1,25", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : kParsed) {
        EXPECT_EQ(ParseMoney(c.text), c.cents) << c.text;
    }
    // Writing always gives two decimals and a leading zero, so 5 cents is "0.05" and not "0.5".
    EXPECT_EQ(state::FormatMoney(9875), "98.75");
    EXPECT_EQ(state::FormatMoney(50), "0.50");
    EXPECT_EQ(state::FormatMoney(5), "0.05");
    EXPECT_EQ(state::FormatMoney(0), "0.00");
}

}  // namespace
}  // namespace kalvex::sandbox
