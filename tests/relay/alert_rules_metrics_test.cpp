// The alerting rules shipped with the relay ask only for metrics the running
// relay exports: a metric renamed or dropped would leave its rule silent.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "relay_harness.h"
#include "scratch_directory.h"

namespace kalvex::test {
namespace {

TEST(AlertRulesMetricsTest, EveryMetricARuleAsksForIsExported) {
    std::ifstream file(KALVEX_SMSD_RULES);
    ASSERT_TRUE(file) << KALVEX_SMSD_RULES;
    std::stringstream rules;
    rules << file.rdbuf();
    std::set<std::string> asked;
    static const std::regex kName("kalvex_smsd_[a-z_]+");
    const std::string text = rules.str();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kName);
         it != std::sregex_iterator(); ++it) {
        asked.insert(it->str());
    }
    ASSERT_GE(asked.size(), 6u);

    ScratchDirectory scratch;
    Sandbox sandbox(0, {"--quiet"});
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile()});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    // One message sent, so that the exchanges' histogram has its series.
    const HttpAnswer sent = relay.Post({{"to", {"601234567"}}, {"text", "rules"}});
    ASSERT_EQ(sent.status, 202) << sent.body;
    const nlohmann::json row =
        relay.WaitForState(sent.Json()["ids"][0].get<std::int64_t>(), {"accepted", "delivered"});
    ASSERT_TRUE(row.is_object()) << row.dump();
    const HttpAnswer metrics = Http("GET", relay.Url("/metrics"));
    ASSERT_EQ(metrics.status, 200);
    for (const std::string& name : asked) {
        // A sample line of it ("name{" or "name "), not only its HELP.
        const bool exported = metrics.body.find("\n" + name + "{") != std::string::npos ||
                              metrics.body.find("\n" + name + " ") != std::string::npos;
        EXPECT_TRUE(exported) << name << " is not in /metrics";
    }
    EXPECT_EQ(relay.Stop(), 0);
}

}  // namespace
}  // namespace kalvex::test
