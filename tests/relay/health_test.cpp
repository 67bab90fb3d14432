// The senders' state driven by a clock the test moves: an account pause
// lets one probe through at a doubling back-off of at most a minute, an
// accepted send resumes, a queue that cannot be written is tried again with
// back-off and does not flap, and each change is told once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sending_health.h"

namespace kalvex::relay {
namespace {

using messaging::GatewayRefusal;

struct Told {
    std::vector<std::string> lines;
    std::vector<HealthStatus> states;
};

SendingHealth Health(Told& told, double minCredit = 0) {
    HealthSettings settings;
    settings.minCredit = minCredit;
    return SendingHealth(settings, [&told](const HealthStatus& status, const std::string& line) {
        told.states.push_back(status);
        told.lines.push_back(line);
    });
}

// When the next probe is let through after `from`, stepping 100 ms at a time.
std::int64_t NextProbe(SendingHealth& health, std::int64_t from) {
    for (std::int64_t now = from; now < from + 120000; now += 100) {
        if (health.MayClaim(now).probe) {
            return now;
        }
    }
    return -1;
}

TEST(SendingHealth, AccountRefusalPausesWithOneProbeAtABackOffOfAtMostAMinute) {
    for (const GatewayRefusal refusal : {GatewayRefusal::kNoCredit, GatewayRefusal::kBadLogin}) {
        Told told;
        SendingHealth health = Health(told);
        EXPECT_TRUE(health.MayClaim(0).claim);
        health.AccountRefused(refusal, 0);
        // A second refusal of a send that was under way changes nothing.
        health.AccountRefused(refusal, 10);
        ASSERT_EQ(told.lines.size(), 1u);
        EXPECT_EQ(told.states[0].accountPause, messaging::AccountReason(refusal));
        EXPECT_FALSE(health.Running());
        EXPECT_FALSE(health.Status().Ok());
        EXPECT_NE(health.Status().Problem().find("sending waits"), std::string::npos);

        const SendingHealth::Permit waiting = health.MayClaim(500);
        EXPECT_FALSE(waiting.claim);
        EXPECT_EQ(waiting.retryAtMs, 1000);
        std::int64_t at = 0;
        std::vector<std::int64_t> gaps;
        for (int i = 0; i < 9; ++i) {
            const std::int64_t probe = NextProbe(health, at);
            ASSERT_GE(probe, 0);
            // While the probe is out, nobody else is let through.
            EXPECT_FALSE(health.MayClaim(probe + 100000).claim);
            gaps.push_back(probe - at);
            health.AccountRefused(refusal, probe);
            at = probe;
        }
        EXPECT_EQ(gaps, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000,
                                                   60000, 60000}));
        EXPECT_EQ(told.lines.size(), 1u);

        const std::int64_t probe = NextProbe(health, at);
        health.MayClaim(probe);
        EXPECT_TRUE(health.Accepted(50, probe)) << "the end of a pause releases what waits";
        EXPECT_TRUE(health.Running());
        EXPECT_TRUE(health.MayClaim(probe).claim);
        EXPECT_FALSE(health.MayClaim(probe).probe);
        ASSERT_EQ(told.lines.size(), 2u);
        EXPECT_TRUE(told.states[1].Ok());
        EXPECT_NE(told.lines[1].find("resumed"), std::string::npos);
    }
}

TEST(SendingHealth, ProbeThatFindsNothingOrDoesNotGoOutLetsTheNextOneThrough) {
    Told told;
    SendingHealth health = Health(told);
    health.AccountRefused(GatewayRefusal::kNoCredit, 0);
    ASSERT_TRUE(health.MayClaim(1000).probe);
    health.ProbeUnused();
    EXPECT_TRUE(health.MayClaim(1000).probe);
    health.NotSent(1000);
    EXPECT_FALSE(health.MayClaim(1100).claim);
    EXPECT_EQ(NextProbe(health, 1000), 3000);
    health.OtherOutcome(3000);
    EXPECT_TRUE(health.Status().accountPause == "no_credit");
}

TEST(SendingHealth, CreditFloorHoldsUntilAProbeSeesTheCreditAboveIt) {
    Told told;
    SendingHealth health = Health(told, 50);
    EXPECT_FALSE(health.Accepted(60, 0));
    EXPECT_TRUE(health.Running());
    health.Accepted(49, 100);
    EXPECT_EQ(health.Status().accountPause, "min_credit");
    EXPECT_FALSE(health.MayClaim(200).claim);
    // A top-up is seen by the next probe, within the back-off.
    const std::int64_t probe = NextProbe(health, 100);
    EXPECT_EQ(probe, 1100);
    health.Accepted(500, probe);
    EXPECT_TRUE(health.Running());
    EXPECT_EQ(told.lines.size(), 2u);
}

TEST(SendingHealth, GatewayBackAfterSendsThatDidNotGoOut) {
    Told told;
    SendingHealth health = Health(told);
    EXPECT_FALSE(health.Accepted(90, 0));
    health.NotSent(10);
    health.NotSent(20);
    EXPECT_TRUE(health.Running()) << "a gateway that is down is no pause";
    EXPECT_TRUE(health.Accepted(90, 30));
    EXPECT_FALSE(health.Accepted(90, 40));
    EXPECT_TRUE(told.lines.empty());
}

TEST(SendingHealth, QueueThatCannotBeWrittenIsTriedAgainWithBackOffAndToldOnce) {
    Told told;
    SendingHealth health = Health(told);
    health.QueueFailed("database or disk is full", 0);
    EXPECT_FALSE(health.Running());
    EXPECT_EQ(health.Status().queueError, "database or disk is full");
    std::vector<std::int64_t> tries;
    for (std::int64_t now = 0; now <= 40000; now += 50) {
        if (health.MayClaim(now).claim) {
            tries.push_back(now);
            EXPECT_FALSE(health.MayClaim(now).claim) << "one try at a time";
            health.QueueFailed("database or disk is full", now);
        }
    }
    ASSERT_GE(tries.size(), 5u);
    EXPECT_EQ(tries[0], 250);
    EXPECT_EQ(tries[1] - tries[0], 500);
    EXPECT_EQ(tries.back() - tries[tries.size() - 2], 10000);
    EXPECT_EQ(told.lines.size(), 1u);
    // A success within a second of the last failure does not end the state
    // at once; the first look a second after the failure does.
    health.QueueWritten(tries.back() + 500);
    EXPECT_FALSE(health.Running());
    EXPECT_FALSE(health.MayClaim(tries.back() + 900).claim);
    EXPECT_TRUE(health.MayClaim(tries.back() + 1000).claim);
    EXPECT_TRUE(health.Running());
    ASSERT_EQ(told.lines.size(), 2u);
    EXPECT_TRUE(told.states[1].queueError.empty());
}

}  // namespace
}  // namespace kalvex::relay
