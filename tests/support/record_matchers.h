// Records for the operation tests: one filled with earlier values, so that a
// field an operation must not write is seen to keep its value, and a
// comparison of every field.
#pragma once

#include <KalvexApi/KalvexApi.h>
#include <gtest/gtest.h>

namespace kalvex::test {

inline SmsInfo EarlierRecord() {
    SmsInfo info;
    info.id = "EARLIER-ID-1";
    info.send_at = "1.2.2020 3:04:05";
    info.recipient = "420700000000";
    info.price = 9.5;
    info.credit = 50.25;
    info.status = "1";
    info.timestamp = "2.2.2020 3:04:05";
    info.error = "earlier error";
    return info;
}

inline void ExpectSameRecord(const SmsInfo& actual, const SmsInfo& expected) {
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.send_at, expected.send_at);
    EXPECT_EQ(actual.recipient, expected.recipient);
    EXPECT_DOUBLE_EQ(actual.price, expected.price);
    EXPECT_DOUBLE_EQ(actual.credit, expected.credit);
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.timestamp, expected.timestamp);
    EXPECT_EQ(actual.error, expected.error);
}

}  // namespace kalvex::test
