// Flood control driven by a clock the test moves: buckets, held messages
// merged into one, the daily cap and the part limit.
#include <gtest/gtest.h>

#include <string>

#include "flood.h"
#include "sent_text.h"

namespace kalvex::relay {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const FloodTime kStart = FloodTime{} + hours(24 * 20000);

FloodMessage Message(std::uint64_t id, const std::string& summary) {
    return {id, "[FIRING:1] " + summary + ": something is wrong", summary};
}

TEST(Flood, DurationsAndRatesAreReadOrRefused) {
    EXPECT_EQ(ParseDuration("90s"), seconds(90));
    EXPECT_EQ(ParseDuration("10m"), minutes(10));
    EXPECT_EQ(ParseDuration("2h"), hours(2));
    EXPECT_EQ(ParseDuration("1d"), hours(24));
    for (const char* bad : {"", "m", "10", "0m", "-5m", "1.5h", "10 m", "10M", "367d", "5w"}) {
        EXPECT_FALSE(ParseDuration(bad)) << bad;
    }
    const auto rate = ParseRate("5 per 10m");
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->count, 5u);
    EXPECT_EQ(rate->per, minutes(10));
    EXPECT_TRUE(ParseRate("1  per  1h"));
    for (const char* bad :
         {"5/10m", "0 per 1m", "5 per", "per 1m", "x per 1m", "5 per 0s", "100001 per 1s"}) {
        EXPECT_FALSE(ParseRate(bad)) << bad;
    }
}

TEST(Flood, HeldMessagesGoMergedWhenTheBucketAllowsTheNext) {
    FloodControl flood({0, 1});
    const Rate rate{2, minutes(10)};  // one more every 5 minutes
    EXPECT_TRUE(flood.Offer("+420601", rate, Message(1, "DiskFull db1"), kStart));
    EXPECT_TRUE(flood.Offer("+420601", rate, Message(2, "DiskFull db2"), kStart));
    for (std::uint64_t id = 3; id <= 9; ++id) {
        EXPECT_FALSE(flood.Offer("+420601", rate, Message(id, "DiskFull db" + std::to_string(id)),
                                 kStart + seconds(id)));
    }
    // Another recipient has a bucket of its own; no rate, no bucket.
    EXPECT_TRUE(flood.Offer("+420602", rate, Message(20, "X"), kStart));
    EXPECT_TRUE(flood.Offer("+420603", std::nullopt, Message(30, "Y"), kStart));
    EXPECT_TRUE(flood.Offer("+420603", std::nullopt, Message(31, "Y"), kStart));
    EXPECT_EQ(flood.Held(), 7u);

    EXPECT_TRUE(flood.Due(kStart + minutes(4)).empty());
    ASSERT_TRUE(flood.NextDue(kStart + minutes(4)));
    EXPECT_EQ(*flood.NextDue(kStart + minutes(4)), kStart + minutes(5));
    const auto due = flood.Due(kStart + minutes(5));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].recipient, "+420601");
    EXPECT_EQ(due[0].ids, (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(due[0].text,
              "+7: DiskFull db3, DiskFull db4, DiskFull db5, DiskFull db6, DiskFull db7, "
              "DiskFull db8, DiskFull db9");
    EXPECT_FALSE(due[0].cut);
    EXPECT_EQ(flood.Held(), 0u);
    EXPECT_FALSE(flood.NextDue(kStart + minutes(5)));

    // The merged message took the token: the next is held again, and alone
    // it goes as it was.
    EXPECT_FALSE(flood.Offer("+420601", rate, Message(10, "Load web1"), kStart + minutes(6)));
    const auto single = flood.Due(kStart + minutes(10));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].text, Message(10, "Load web1").text);
    // A new message behind held ones waits its turn even with a token.
    EXPECT_FALSE(flood.Offer("+420601", rate, Message(11, "A"), kStart + minutes(11)));
    EXPECT_FALSE(flood.Offer("+420601", rate, Message(12, "B"), kStart + minutes(30)));
    EXPECT_EQ(flood.Due(kStart + minutes(30)).at(0).ids, (std::vector<std::uint64_t>{11, 12}));
}

TEST(Flood, MergedTextIsCutToThePartLimitAndForgottenMessagesLeaveIt) {
    FloodControl flood({0, 1});
    const Rate rate{1, hours(1)};
    EXPECT_TRUE(flood.Offer("+420601", rate, Message(1, "first"), kStart));
    for (std::uint64_t id = 2; id <= 40; ++id) {
        flood.Offer("+420601", rate, Message(id, "DiskFull db" + std::to_string(id)), kStart);
    }
    flood.Forget(2);
    flood.Forget(3);
    const auto due = flood.Due(kStart + hours(1));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].ids.size(), 37u);
    EXPECT_EQ(due[0].ids.front(), 4u);
    EXPECT_TRUE(due[0].cut);
    EXPECT_EQ(due[0].text.rfind("+37: DiskFull db4, DiskFull db5", 0), 0u);
    EXPECT_EQ(SentLength(due[0].text).parts, 1u);
    EXPECT_TRUE(flood.PartsAllowed(1));
    EXPECT_FALSE(flood.PartsAllowed(2));
    EXPECT_TRUE(FloodControl({0, 0}).PartsAllowed(9));
}

TEST(Flood, DailyCapHoldsEveryRouteForTwentyFourHours) {
    FloodControl flood({3, 0});
    flood.CountSent(kStart - hours(23));  // sent before a restart
    EXPECT_TRUE(flood.Offer("+420601", std::nullopt, Message(1, "a"), kStart));
    EXPECT_TRUE(flood.Offer("+420602", Rate{10, minutes(1)}, Message(2, "b"), kStart));
    EXPECT_FALSE(flood.Offer("+420603", std::nullopt, Message(3, "c"), kStart + seconds(1)));
    EXPECT_FALSE(flood.Offer("+420601", std::nullopt, Message(4, "d"), kStart + seconds(2)));
    EXPECT_FALSE(flood.Offer("+420603", std::nullopt, Message(5, "e"), kStart + seconds(3)));

    // The restart's send leaves the window after an hour: one place, taken
    // by the recipient waiting longest.
    EXPECT_EQ(flood.NextDue(kStart + seconds(10)), kStart + hours(1));
    EXPECT_TRUE(flood.Due(kStart + minutes(59)).empty());
    const auto due = flood.Due(kStart + hours(1));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].recipient, "+420603");
    EXPECT_EQ(due[0].text, "+2: c, e");
    EXPECT_EQ(flood.NextDue(kStart + hours(1)), kStart + hours(24));
    const auto later = flood.Due(kStart + hours(24));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].ids, (std::vector<std::uint64_t>{4}));
}

}  // namespace
}  // namespace kalvex::relay
