// What the fuzzers share: an invariant check that aborts (libFuzzer then keeps the input
// that broke it), and the finding of which record fields an answer reader wrote.
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kalvex::fuzz {

inline void Require(bool holds, const char* invariant) {
    if (!holds) {
        std::fprintf(stderr, "invariant violated: %s\n", invariant);
        std::abort();
    }
}

inline bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bit per record field.
enum Field : unsigned {
    kId = 1u << 0,
    kSendAt = 1u << 1,
    kRecipient = 1u << 2,
    kPrice = 1u << 3,
    kCredit = 1u << 4,
    kStatus = 1u << 5,
    kTimestamp = 1u << 6,
    kError = 1u << 7,
};

// Two records that differ in every field. A reader runs on each; a field it wrote ends
// the same in both (its value comes from the answer), a field it left keeps the value it
// had in each.
inline SmsInfo FirstEarlierRecord() {
    SmsInfo info;
    info.id = "first-id";
    info.send_at = "first-send-at";
    info.recipient = "first-recipient";
    info.price = 1.5;
    info.credit = 2.5;
    info.status = "first-status";
    info.timestamp = "first-timestamp";
    info.error = "first-error";
    return info;
}

inline SmsInfo SecondEarlierRecord() {
    SmsInfo info;
    info.id = "second-id";
    info.send_at = "second-send-at";
    info.recipient = "second-recipient";
    info.price = -7.25;
    info.credit = -8.75;
    info.status = "second-status";
    info.timestamp = "second-timestamp";
    info.error = "second-error";
    return info;
}

inline bool SameNumber(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

template <class T, class Same>
void NoteField(unsigned bit, const T& firstBefore, const T& firstAfter, const T& secondBefore,
               const T& secondAfter, Same same, unsigned& written) {
    if (same(firstAfter, secondAfter)) {
        written |= bit;
        return;
    }
    Require(same(firstAfter, firstBefore) && same(secondAfter, secondBefore),
            "a field is neither left alone nor set from the answer alone");
}

// The fields that `read` writes, found by running it on both earlier records; `code`
// becomes its result, which must be the same for both.
template <class Read>
unsigned WrittenFields(Read read, std::int32_t& code, SmsInfo& result) {
    const SmsInfo first = FirstEarlierRecord();
    const SmsInfo second = SecondEarlierRecord();
    SmsInfo firstAfter = first;
    SmsInfo secondAfter = second;
    code = read(firstAfter);
    Require(read(secondAfter) == code, "the code depends on the record's earlier values");

    const auto sameText = [](const std::string& a, const std::string& b) { return a == b; };
    unsigned written = 0;
    NoteField(kId, first.id, firstAfter.id, second.id, secondAfter.id, sameText, written);
    NoteField(kSendAt, first.send_at, firstAfter.send_at, second.send_at, secondAfter.send_at,
              sameText, written);
    NoteField(kRecipient, first.recipient, firstAfter.recipient, second.recipient,
              secondAfter.recipient, sameText, written);
    NoteField(kPrice, first.price, firstAfter.price, second.price, secondAfter.price, SameNumber,
              written);
    NoteField(kCredit, first.credit, firstAfter.credit, second.credit, secondAfter.credit,
              SameNumber, written);
    NoteField(kStatus, first.status, firstAfter.status, second.status, secondAfter.status, sameText,
              written);
    NoteField(kTimestamp, first.timestamp, firstAfter.timestamp, second.timestamp,
              secondAfter.timestamp, sameText, written);
    NoteField(kError, first.error, firstAfter.error, second.error, secondAfter.error, sameText,
              written);
    result = firstAfter;
    return written;
}

// The error text of a refusal: the gateway's message behind its prefix, or the text for an
// answer without one.
inline bool IsRefusalText(const std::string& error, const std::string& message) {
    if (message.empty()) {
        return error == "chyba komunikace se serverem Velisto.";
    }
    return error == std::string("Velisto hl\xE1s\xED: ") + message;
}

}  // namespace kalvex::fuzz
