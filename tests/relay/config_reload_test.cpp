// A configuration read again: what takes effect, what is kept until a
// restart with a line naming it, and no secret in any line.
#include <gtest/gtest.h>

#include <string>

#include "config_reload.h"

namespace kalvex::relay {
namespace {

RelayConfig Parsed(const std::string& text) {
    const LoadedRelayConfig loaded = ParseRelayConfig("smsd.conf", text);
    EXPECT_TRUE(loaded.config) << loaded.error;
    return loaded.config.value_or(RelayConfig{});
}

const char* const kRunning =
    "listen = 127.0.0.1\nport = 9095\nlogin = monitoring\npassword = old-secret\n"
    "senders = 4\ndaily_cap = 100\nmax_parts = 3\n"
    "[route ops]\nrecipients = 601100100\nrate = 1 per 1h\n";

TEST(ConfigReload, TakesWhatMayChangeAndKeepsTheRestNamingIt) {
    const struct {
        const char* name;
        std::string from;  // replaced in kRunning
        std::string to;
        const char* kept;  // the line expected, "" = taken
    } kCases[] = {
        {"rate", "rate = 1 per 1h", "rate = 5 per 1m", ""},
        {"recipients", "recipients = 601100100", "recipients = 601100100, 601200200", ""},
        {"daily cap", "daily_cap = 100", "daily_cap = 5", ""},
        {"max parts", "max_parts = 3", "max_parts = 1", ""},
        {"listen", "listen = 127.0.0.1", "listen = 127.0.0.2",
         "listen: needs a restart; kept 127.0.0.1"},
        {"port", "port = 9095", "port = 9096", "port: needs a restart; kept 9095"},
        {"senders", "senders = 4", "senders = 8", "senders: needs a restart; kept 4"},
        {"login", "login = monitoring", "login = other", "login: needs a restart; kept monitoring"},
        {"password", "password = old-secret", "password = new-secret",
         "password: needs a restart; kept the running one"},
    };
    const std::string base = kRunning;
    const RelayConfig running = Parsed(base);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string text = base;
        text.replace(text.find(c.from), c.from.size(), c.to);
        const ReloadPlan plan = PlanReload(running, Parsed(text));
        ASSERT_TRUE(plan.config);
        if (std::string(c.kept).empty()) {
            EXPECT_TRUE(plan.kept.empty()) << plan.kept.front();
        } else {
            ASSERT_EQ(plan.kept.size(), 1u);
            EXPECT_EQ(plan.kept.front(), c.kept);
        }
        for (const std::string& line : plan.kept) {
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        }
        // What needs a restart runs on as it was.
        EXPECT_EQ(plan.config->listen, running.listen);
        EXPECT_EQ(plan.config->port, running.port);
        EXPECT_EQ(plan.config->senders, running.senders);
        EXPECT_EQ(plan.config->login, running.login);
        EXPECT_EQ(plan.config->password, running.password);
    }
    std::string changed = base;
    changed.replace(changed.find("rate = 1 per 1h"), 15, "rate = 5 per 1m");
    changed.replace(changed.find("daily_cap = 100"), 15, "daily_cap = 5");
    const ReloadPlan plan = PlanReload(running, Parsed(changed));
    ASSERT_NE(plan.config->Route("ops"), nullptr);
    ASSERT_TRUE(plan.config->Route("ops")->rate);
    EXPECT_EQ(plan.config->Route("ops")->rate->count, 5u);
    EXPECT_EQ(plan.config->Flood().dailyCap, 5u);
}

}  // namespace
}  // namespace kalvex::relay
