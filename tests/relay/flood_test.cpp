// Flood control driven by a clock the test moves: buckets, the messages that
// waited merged into one, the daily cap and the part limit.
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

FloodMessage Message(std::int64_t id, const std::string& summary) {
    return {id, "[FIRING:1] " + summary + ": something is wrong", summary};
}

std::vector<FloodMessage> Messages(std::int64_t first, std::int64_t last) {
    std::vector<FloodMessage> messages;
    for (std::int64_t id = first; id <= last; ++id) {
        messages.push_back(Message(id, "DiskFull db" + std::to_string(id)));
    }
    return messages;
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

TEST(Flood, MessagesThatWaitedGoMergedWhenTheBucketAllowsTheNext) {
    FloodControl flood({0, 1});
    const Rate rate{2, minutes(10)};  // one more every 5 minutes
    EXPECT_TRUE(flood.Admit("+420601", rate, Messages(1, 1), kStart).send);
    const FloodVerdict second = flood.Admit("+420601", rate, Messages(2, 2), kStart);
    EXPECT_TRUE(second.send);
    EXPECT_EQ(second.text, Message(2, "DiskFull db2").text);  // one goes as it was

    const FloodVerdict held = flood.Admit("+420601", rate, Messages(3, 3), kStart + minutes(1));
    EXPECT_FALSE(held.send);
    EXPECT_EQ(held.notBefore, kStart + minutes(5));
    EXPECT_EQ(held.why, "rate 2 per 10m");
    // Another recipient has a bucket of its own; without a rate, none.
    EXPECT_TRUE(flood.Admit("+420602", rate, Messages(20, 20), kStart).send);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(flood.Admit("+420603", std::nullopt, Messages(30, 30), kStart).send);
    }

    EXPECT_FALSE(flood.Admit("+420601", rate, Messages(3, 9), kStart + minutes(4)).send);
    const FloodVerdict merged = flood.Admit("+420601", rate, Messages(3, 9), kStart + minutes(5));
    ASSERT_TRUE(merged.send);
    EXPECT_EQ(merged.text,
              "+7: DiskFull db3, DiskFull db4, DiskFull db5, DiskFull db6, DiskFull db7, "
              "DiskFull db8, DiskFull db9");
    EXPECT_FALSE(merged.cut);
    // The merged message took the token.
    EXPECT_EQ(flood.Admit("+420601", rate, Messages(10, 10), kStart + minutes(6)).notBefore,
              kStart + minutes(10));
    // A message without a summary stands in a merged one by its text.
    const FloodVerdict plain = flood.Admit(
        "+420601", rate, {{11, "disk full", ""}, {12, "load high", ""}}, kStart + minutes(10));
    EXPECT_EQ(plain.text, "+2: disk full, load high");
}

TEST(Flood, MergedTextIsCutToThePartLimit) {
    const FloodVerdict one =
        FloodControl({0, 1}).Admit("+420601", std::nullopt, Messages(1, 40), kStart);
    ASSERT_TRUE(one.send);
    EXPECT_TRUE(one.cut);
    EXPECT_EQ(one.text.rfind("+40: DiskFull db1, DiskFull db2", 0), 0u);
    EXPECT_EQ(SentLength(one.text).parts, 1u);

    const FloodVerdict two =
        FloodControl({0, 2}).Admit("+420601", std::nullopt, Messages(1, 40), kStart);
    EXPECT_TRUE(two.cut);
    EXPECT_EQ(SentLength(two.text).parts, 2u);
    // Without a limit a merged text still takes one part; a single one is
    // left as it was.
    EXPECT_EQ(SentLength(
                  FloodControl({0, 0}).Admit("+420601", std::nullopt, Messages(1, 40), kStart).text)
                  .parts,
              1u);
    const std::string longText(400, 'x');
    EXPECT_EQ(
        FloodControl({0, 0}).Admit("+420601", std::nullopt, {{1, longText, "x"}}, kStart).text,
        longText);

    EXPECT_TRUE(FloodControl({0, 1}).PartsAllowed(1));
    EXPECT_FALSE(FloodControl({0, 1}).PartsAllowed(2));
    EXPECT_TRUE(FloodControl({0, 0}).PartsAllowed(9));
}

TEST(Flood, DailyCapHoldsEveryRecipientForTwentyFourHours) {
    FloodControl flood({3, 0});
    flood.CountSent(kStart - hours(23));  // sent before a restart
    EXPECT_TRUE(flood.Admit("+420601", std::nullopt, Messages(1, 1), kStart).send);
    EXPECT_TRUE(flood.Admit("+420602", Rate{10, minutes(1)}, Messages(2, 2), kStart).send);
    const FloodVerdict capped =
        flood.Admit("+420603", std::nullopt, Messages(3, 4), kStart + seconds(1));
    EXPECT_FALSE(capped.send);
    EXPECT_EQ(capped.why, "daily cap 3");
    // The restart's send leaves the window after an hour.
    EXPECT_EQ(capped.notBefore, kStart + hours(1));
    EXPECT_FALSE(flood.Admit("+420603", std::nullopt, Messages(3, 4), kStart + minutes(59)).send);
    EXPECT_TRUE(flood.Admit("+420603", std::nullopt, Messages(3, 4), kStart + hours(1)).send);
    EXPECT_EQ(flood.Admit("+420601", std::nullopt, Messages(5, 5), kStart + hours(2)).notBefore,
              kStart + hours(24));
    // Whichever frees later holds: an empty bucket under a full cap.
    FloodControl both({1, 0});
    EXPECT_TRUE(both.Admit("+420601", Rate{1, hours(48)}, Messages(1, 1), kStart).send);
    const FloodVerdict later = both.Admit("+420601", Rate{1, hours(48)}, Messages(2, 2), kStart);
    EXPECT_EQ(later.notBefore, kStart + hours(48));
    EXPECT_EQ(later.why, "rate 1 per 2d");
}

}  // namespace
}  // namespace kalvex::relay
