// Flood control's logic driven by a clock the test moves: buckets, the
// messages that waited merged into one, the daily cap and the part limit.
#include <gtest/gtest.h>

#include <string>

#include "flood.h"
#include "sent_text.h"

namespace kalvex::relay {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::int64_t kStart = 1'800'000'000'000;  // ms, the test's clock
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;

FloodMessage Message(const std::string& summary) {
    return {"[FIRING:1] " + summary + ": something is wrong", summary};
}

std::vector<FloodMessage> Messages(int first, int last) {
    std::vector<FloodMessage> messages;
    for (int id = first; id <= last; ++id) {
        messages.push_back(Message("DiskFull db" + std::to_string(id)));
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

// A bucket kept between calls, as the queue keeps it, under a clock the
// test moves.
TEST(Flood, BucketStartsFullRefillsWithTimeAndTakesBackAToken) {
    const Rate rate{2, minutes(10)};  // one more every 5 minutes
    FloodVerdict first = Admit(rate, std::nullopt, 0, std::nullopt, kStart);
    ASSERT_TRUE(first.send);
    EXPECT_DOUBLE_EQ(first.bucket.tokens, 1);
    const FloodVerdict second = Admit(rate, first.bucket, 0, std::nullopt, kStart);
    ASSERT_TRUE(second.send);
    EXPECT_DOUBLE_EQ(second.bucket.tokens, 0);

    const FloodVerdict held = Admit(rate, second.bucket, 0, std::nullopt, kStart + kMinute);
    EXPECT_FALSE(held.send);
    EXPECT_EQ(held.notBeforeMs, kStart + 5 * kMinute);
    EXPECT_EQ(held.why, "rate 2 per 10m");
    EXPECT_FALSE(Admit(rate, second.bucket, 0, std::nullopt, kStart + 5 * kMinute - 1).send);
    const FloodVerdict later = Admit(rate, second.bucket, 0, std::nullopt, kStart + 5 * kMinute);
    ASSERT_TRUE(later.send);
    // The token of a send that did not go out comes back, at most full.
    EXPECT_TRUE(
        Admit(rate, GiveBack(later.bucket, rate), 0, std::nullopt, later.bucket.updatedMs).send);
    EXPECT_DOUBLE_EQ(GiveBack(GiveBack(first.bucket, rate), rate).tokens, 2);
    // A long quiet time fills it only to its size.
    const FloodVerdict rested = Admit(rate, second.bucket, 0, std::nullopt, kStart + 24 * kHour);
    EXPECT_DOUBLE_EQ(rested.bucket.tokens, 1);
    // Without a rate, no bucket.
    EXPECT_TRUE(Admit(std::nullopt, std::nullopt, 0, std::nullopt, kStart).send);
}

TEST(Flood, MessagesThatWaitedAreMergedIntoOneTextCutToThePartLimit) {
    EXPECT_EQ(Merge(Messages(1, 1), 0).text, Message("DiskFull db1").text);  // one as it was
    const MergedText merged = Merge(Messages(3, 9), 1);
    EXPECT_EQ(merged.text,
              "+7: DiskFull db3, DiskFull db4, DiskFull db5, DiskFull db6, DiskFull db7, "
              "DiskFull db8, DiskFull db9");
    EXPECT_FALSE(merged.cut);
    // A message without a summary stands in a merged one by its text.
    EXPECT_EQ(Merge({{"disk full", ""}, {"load high", ""}}, 0).text, "+2: disk full, load high");

    const MergedText one = Merge(Messages(1, 40), 1);
    EXPECT_TRUE(one.cut);
    EXPECT_EQ(one.text.rfind("+40: DiskFull db1, DiskFull db2", 0), 0u);
    EXPECT_EQ(SentLength(one.text).parts, 1u);
    const MergedText two = Merge(Messages(1, 40), 2);
    EXPECT_TRUE(two.cut);
    EXPECT_EQ(SentLength(two.text).parts, 2u);
    // Without a limit a merged text still takes one part; a single one is
    // left as it was.
    EXPECT_EQ(SentLength(Merge(Messages(1, 40), 0).text).parts, 1u);
    const std::string longText(400, 'x');
    EXPECT_EQ(Merge({{longText, "x"}}, 0).text, longText);

    EXPECT_TRUE(FloodLimits({0, 1}).PartsAllowed(1));
    EXPECT_FALSE(FloodLimits({0, 1}).PartsAllowed(2));
    EXPECT_TRUE(FloodLimits({0, 0}).PartsAllowed(9));
}

TEST(Flood, DailyCapHoldsUntilTheOldestCountedSendLeavesTheWindow) {
    // Three sends counted, the first 23 hours ago.
    const std::vector<std::int64_t> sent{kStart - 23 * kHour, kStart, kStart};
    EXPECT_FALSE(CapFreeMs(sent, 4));
    EXPECT_FALSE(CapFreeMs(sent, 0));
    EXPECT_EQ(CapFreeMs(sent, 3), kStart + kHour);
    EXPECT_EQ(CapFreeMs(sent, 2), kStart + 24 * kHour);

    const FloodVerdict capped = Admit(std::nullopt, std::nullopt, 3, CapFreeMs(sent, 3), kStart);
    EXPECT_FALSE(capped.send);
    EXPECT_EQ(capped.why, "daily cap 3");
    EXPECT_EQ(capped.notBeforeMs, kStart + kHour);
    EXPECT_TRUE(Admit(std::nullopt, std::nullopt, 3, CapFreeMs(sent, 3), kStart + kHour).send);
    // Whichever frees later holds: an empty bucket under a full cap.
    const Rate slow{1, hours(48)};
    const FloodVerdict taken = Admit(slow, std::nullopt, 1, std::nullopt, kStart);
    ASSERT_TRUE(taken.send);
    const FloodVerdict later = Admit(slow, taken.bucket, 1, kStart + 24 * kHour, kStart);
    EXPECT_EQ(later.notBeforeMs, kStart + 48 * kHour);
    EXPECT_EQ(later.why, "rate 1 per 2d");
    const FloodVerdict cap = Admit(Rate{10, minutes(1)}, std::nullopt, 1, kStart + kHour, kStart);
    EXPECT_EQ(cap.why, "daily cap 1");
}

}  // namespace
}  // namespace kalvex::relay
