// Acting on the queue on a real SQLite file and a real PostgreSQL database: cancel and resend from
// every state a row can be in (what each allows, what it records, that a cancelled row is never
// claimed and a resent one is queued anew, linked both ways, once), listings by any written form of
// a number and by the time rows were made, and flood control's state by route and recipient.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "queue_backends.h"

namespace kalvex::relay {
namespace {

// Drives one row at a time into a chosen state through the queue's public calls, then cancels,
// resends or lists it and checks both the returned Acted and the stored row. RowIn does the
// driving, with messages from Alert and outcomes from Ended; the fixture's Open gives a queue
// under the flood rules of OneAnHour. The time is passed into the calls as kT0 plus an offset, so
// holds, refills and expiry come out the same on each run. The offsets matter: a send at kT0
// empties a bucket that has its token back at kT0 + kHour, and an alert's life ends at kT0 + 2 *
// kHour.
constexpr std::int64_t kT0 = 1'800'000'000'000;  // a time in ms
constexpr std::int64_t kHour = 3600'000;

// Route "ops" at 1 per hour: a second alert to one number is held.
FloodRules OneAnHour() {
    FloodRules rules;
    rules.rateOf = [](const std::string& route) -> std::optional<Rate> {
        // No rate means flood control holds nothing on that route, so RowIn can make a held row
        // only because Alert uses "ops".
        return route == "ops" ? std::optional<Rate>(Rate{1, std::chrono::hours(1)}) : std::nullopt;
    };
    return rules;
}

// No key is set, so two equal alerts in one Add become two rows instead of a row and its repeat;
// RowIn needs this for its held row. The life of 2 hours outlasts the 1 hour hold, so a held row
// is still alive when its bucket refills.
NewMessage Alert(const std::string& to = "+420 601 234 567") {
    NewMessage message;
    message.recipients = {to};
    message.text = "[FIRING:1] DiskFull db1";
    message.summary = "DiskFull db1";
    message.route = "ops";
    message.expiresInMs = 2 * kHour;
    message.fallback = "601999999";
    message.fallbackAfterMs = 600'000;
    return message;
}

// An accepted outcome carries a gateway id and a "send" attempt; for other states the attempt is a
// "report", which fits RecordReport but not RecordSends. For an accepted row dueMs is when its
// report may first be asked for, here 10 s after atMs.
Outcome Ended(State state, std::int64_t atMs) {
    Outcome outcome;
    outcome.state = state;
    outcome.dueMs = atMs + 10'000;
    outcome.gatewayId = state == State::kAccepted ? "gw1" : "";
    outcome.report = state == State::kNotDelivered ? "not delivered" : "";
    outcome.attempt = Attempt{atMs, state == State::kAccepted ? "send" : "report", 0, ""};
    return outcome;
}

// A row brought into `state` as the relay brings it there; the row's id.
std::int64_t RowIn(Queue& queue, State state) {
    if (state == State::kHeld) {
        const std::vector<Queued> queued = queue.Add({Alert(), Alert()}, kT0);
        const Claim first = queue.ClaimSend(ClaimRequest{kT0, "s/0", 60'000});
        // Accepted keeps the bucket's only token spent. An outcome of queued or refused would give
        // it back, and the second alert would be claimed instead of held.
        queue.RecordSends("s/0", {SendRecord{first.rows.at(0).id, Ended(State::kAccepted, kT0)}},
                          std::nullopt);
        // This claim does the work as well as the check: flood control decides inside ClaimSend,
        // so without it the second row would stay queued. The hold runs until kT0 + kHour.
        EXPECT_TRUE(queue.ClaimSend(ClaimRequest{kT0 + 1, "s/0", 60'000}).Empty());
        return queued[1].ids[0];
    }
    const std::int64_t id = queue.Add({Alert()}, kT0)[0].ids[0];
    if (state == State::kQueued) {
        return id;
    }
    if (state == State::kExpired) {
        // Expiry includes its last moment: the row was made at kT0 with a life of 2 hours, so it
        // expires at exactly this time.
        queue.Expire(kT0 + 2 * kHour);
        return id;
    }
    if (state == State::kCancelled) {
        queue.Cancel(id, kT0);
        return id;
    }
    queue.ClaimSend(ClaimRequest{kT0, "s/0", 60'000});
    if (state == State::kSending) {
        return id;
    }
    // Delivered and not delivered are reached only through accepted, so those rows are recorded as
    // accepted at kT0 + 1 and get their report at kT0 + 2. Unknown and refused come straight from
    // the send.
    const bool sentFirst =
        state == State::kAccepted || state == State::kDelivered || state == State::kNotDelivered;
    const Outcome sent = Ended(sentFirst ? State::kAccepted : state, kT0 + 1);
    // The outcome is rebuilt because Ended would label the attempt of an unknown or refused row
    // "report", while this is still the send.
    queue.RecordSends("s/0",
                      {SendRecord{id, Outcome{sent.state, sent.dueMs, sent.gatewayId, "",
                                              Attempt{kT0 + 1, "send", 0, ""}}}},
                      std::nullopt);
    if (state == State::kDelivered || state == State::kNotDelivered) {
        queue.RecordReport(id, Ended(state, kT0 + 2));
    }
    return id;
}

// On both backends; each name a queue of its own.
class QueueActsTest : public BackendTest {
  protected:
    // Takes the place of the base fixture's Open, which reopens one queue. The name only picks the
    // SQLite file, so it must differ for each state a test loops over; PostgreSQL gets a new
    // database on each call, so a queue opened here cannot be reopened by its name.
    std::unique_ptr<Queue> Open(const std::string& name) const {
        if (GetParam() == Backend::kPostgres) {
            return std::make_unique<PostgresQueue>(TestServer().NewDatabase(), OneAnHour());
        }
        return std::make_unique<SqliteQueue>(scratch_.Path() + "/" + name + ".db", OneAnHour());
    }
};
KALVEX_ON_BOTH_BACKENDS(QueueActsTest);

// True if at least one attempt matches both kind and error exactly; it does not tell one match
// from several.
bool Recorded(const Delivery& row, const std::string& kind, const std::string& error) {
    for (const Attempt& attempt : row.attempts) {
        if (attempt.kind == kind && attempt.error == error) {
            return true;
        }
    }
    return false;
}

TEST_P(QueueActsTest, OnlyQueuedAndHeldRowsAreCancelledAndACancelledRowIsNeverClaimed) {
    for (const State state : kAllStates) {
        SCOPED_TRACE(StateWord(state));
        auto queue = Open(std::string("cancel-") + StateWord(state));
        const std::int64_t id = RowIn(*queue, state);
        // RowIn drops most of the results of its calls, so this is where a row that did not reach
        // its state shows up, before the checks below can mislead.
        ASSERT_EQ(queue->Find(id)->state, state);
        const bool allowed = state == State::kQueued || state == State::kHeld;

        const Acted acted = queue->Cancel(id, kT0 + 5);
        const Delivery row = *queue->Find(id);
        if (allowed) {
            EXPECT_EQ(acted.result, Acted::Result::kDone);
            EXPECT_EQ(acted.row.state, State::kCancelled);
            // The returned row is already cancelled, so the state it was in is told separately.
            EXPECT_EQ(acted.before, state);
            EXPECT_EQ(row.state, State::kCancelled);
            EXPECT_TRUE(Recorded(row, "cancel", "cancelled by an operator: never sent"));
            EXPECT_EQ(queue->Measure().Of(State::kCancelled), 1);
            // For the held case the queue also has RowIn's first alert, but that one is accepted
            // and no longer counts as pending.
            EXPECT_EQ(queue->Measure().pending, 0);
            // Neither a claim nor expiry nor a restart touches it again.
            EXPECT_TRUE(queue->ClaimSend(ClaimRequest{kT0 + 3 * kHour, "s/0", 60'000}).Empty());
            // At 3 hours the row is past its life of 2, so it would be returned here if it were
            // still queued or held.
            EXPECT_TRUE(queue->Expire(kT0 + 3 * kHour).empty());
            EXPECT_EQ(queue->NextDue(), std::nullopt);
        } else {
            EXPECT_EQ(acted.result, Acted::Result::kRefused);
            EXPECT_EQ(acted.row.state, state);
            EXPECT_EQ(row.state, state);
            EXPECT_NE(acted.why.find("#" + std::to_string(id) + " is "), std::string::npos)
                << acted.why;
            // A row that RowIn had already cancelled carries the entry from that first cancel; for
            // the other states a refused cancel must leave none.
            EXPECT_EQ(Recorded(row, "cancel", "cancelled by an operator: never sent"),
                      state == State::kCancelled);
        }
    }
}

// A row a sender reserved ahead of its exchange is sending: never cancelled,
// and its exchange still starts.
TEST_P(QueueActsTest, RowReservedAheadOfItsExchangeIsNotCancelled) {
    auto queue = Open("reserved");
    const std::int64_t id = queue->Add({Alert()}, kT0)[0].ids[0];
    SenderWrite write;
    // Reserving through Advance leaves the row sending, as ClaimSend does, though its exchange has
    // not begun.
    write.reserve = ClaimRequest{kT0, "s/0", 60'000};
    ASSERT_EQ(queue->Advance("s/0", write).reserved.rows.at(0).id, id);

    const Acted acted = queue->Cancel(id, kT0 + 1);
    EXPECT_EQ(acted.result, Acted::Result::kRefused);
    EXPECT_NE(acted.why.find("is sending"), std::string::npos) << acted.why;
    SenderWrite start;
    start.starting = {id};
    // An empty notStarted shows that the refused cancel left the reservation in force for its
    // claimant.
    EXPECT_TRUE(queue->Advance("s/0", start).notStarted.empty());
    EXPECT_EQ(queue->Find(id)->state, State::kSending);
}

TEST_P(QueueActsTest, RowsEndedWithoutConfirmedDeliveryAreResentOnceAsNewLinkedRows) {
    for (const State state : kAllStates) {
        SCOPED_TRACE(StateWord(state));
        auto queue = Open(std::string("resend-") + StateWord(state));
        const std::int64_t id = RowIn(*queue, state);
        const Delivery before = *queue->Find(id);
        // Accepted is left out because its report may still come, and cancelled because an
        // operator ended it on purpose.
        const bool allowed = state == State::kUnknown || state == State::kRefused ||
                             state == State::kExpired || state == State::kNotDelivered;
        // Read before the resend: a sender waiting on this count is woken only if it changes, so a
        // resend has to move it.
        const std::uint64_t seen = queue->WorkSeen();

        const Acted acted = queue->Resend(id, kT0 + kHour);
        if (!allowed) {
            EXPECT_EQ(acted.result, Acted::Result::kRefused);
            EXPECT_NE(acted.why.find("can be resent"), std::string::npos) << acted.why;
            EXPECT_EQ(queue->Find(id)->resentAs, 0);
            EXPECT_EQ(queue->Find(id)->state, state);
            continue;
        }
        ASSERT_EQ(acted.result, Acted::Result::kDone);
        EXPECT_NE(queue->WorkSeen(), seen);
        const Delivery old = *queue->Find(id);
        const Delivery made = *queue->Find(acted.newId);
        EXPECT_EQ(old.state, state);
        EXPECT_EQ(old.resentAs, made.id);
        EXPECT_EQ(acted.row.resentAs, made.id);
        EXPECT_EQ(made.resendOf, id);
        EXPECT_TRUE(Recorded(old, "resend", "resent as #" + std::to_string(made.id)));
        EXPECT_TRUE(Recorded(made, "resend", "resend of #" + std::to_string(id)));
        EXPECT_EQ(made.state, State::kQueued);
        EXPECT_EQ(made.recipient, before.recipient);
        EXPECT_EQ(made.text, before.text);
        EXPECT_EQ(made.summary, before.summary);
        EXPECT_EQ(made.route, before.route);
        EXPECT_EQ(made.createdMs, kT0 + kHour);
        // The new row gets the whole life again, counted from the resend: made at 1 hour, it
        // expires at 3 hours, not at the old row's 2.
        EXPECT_EQ(made.expiresMs - made.createdMs, 2 * kHour);
        // The fallback recipient has the text already when the old row's
        // fallback was queued (unknown, refused, not delivered).
        EXPECT_EQ(made.fallback, before.fallbackId == 0 ? "601999999" : "");

        // The old row's state would still allow a resend; its resentAs link is what refuses the
        // second one, and the answer names the row made first.
        const Acted again = queue->Resend(id, kT0 + kHour + 1);
        EXPECT_EQ(again.result, Acted::Result::kRefused);
        EXPECT_EQ(again.why,
                  "#" + std::to_string(id) + " was already resent as #" + std::to_string(made.id));
        // The new row is claimed as any other (after a fallback queued
        // before it); the old one never again.
        std::vector<std::int64_t> claimed;
        // No outcome is recorded, so claimed rows stay sending and each turn gets the next one
        // until none is left. An hour after RowIn's claim at kT0 the bucket has its token back;
        // any earlier, the resent row could be held and never show up here.
        for (Claim claim = queue->ClaimSend(ClaimRequest{kT0 + kHour, "s/1", 60'000});
             !claim.Empty();
             claim = queue->ClaimSend(ClaimRequest{kT0 + kHour + 1, "s/1", 60'000})) {
            claimed.push_back(claim.rows.at(0).id);
        }
        EXPECT_EQ(claimed.back(), made.id);
        EXPECT_EQ(std::count(claimed.begin(), claimed.end(), id), 0);
    }
}

TEST_P(QueueActsTest, UnknownIdIsNoSuchRowForBothActs) {
    auto queue = Open("none");
    EXPECT_EQ(queue->Cancel(42, kT0).result, Acted::Result::kNoSuchRow);
    EXPECT_EQ(queue->Resend(42, kT0).result, Acted::Result::kNoSuchRow);
}

// Rows a, b and c are one number written three ways, made at 0, 1 and 2 hours; the fourth row
// differs in its last digit and must not be found by that number.
TEST_P(QueueActsTest, ListingFindsANumberInAnyWrittenFormAndRowsMadeSince) {
    auto queue = Open("list");
    const std::int64_t a = queue->Add({Alert("+420 601 100 100")}, kT0)[0].ids[0];
    const std::int64_t b = queue->Add({Alert("601100100")}, kT0 + kHour)[0].ids[0];
    const std::int64_t c = queue->Add({Alert("00420 601-100-100")}, kT0 + 2 * kHour)[0].ids[0];
    queue->Add({Alert("601100101")}, kT0 + 2 * kHour);
    queue->Cancel(b, kT0 + 2 * kHour);

    const auto ids = [&](ListFilter filter) {
        std::vector<std::int64_t> found;
        for (const Delivery& row : queue->List(filter)) {
            found.push_back(row.id);
        }
        return found;
    };
    using Ids = std::vector<std::int64_t>;
    for (const char* form : {"601100100", "+420601100100", "(+420) 601 100 100"}) {
        SCOPED_TRACE(form);
        ListFilter filter;
        filter.recipient = form;
        // Newest first, so the order is checked along with the match.
        EXPECT_EQ(ids(filter), (Ids{c, b, a}));
        // The bound includes its own moment: b, made at exactly 1 hour, stays and a drops out. The
        // filter keeps its earlier fields, so each step below narrows the one before.
        filter.sinceMs = kT0 + kHour;
        EXPECT_EQ(ids(filter), (Ids{c, b}));
        filter.state = State::kCancelled;
        EXPECT_EQ(ids(filter), (Ids{b}));
        // One millisecond past b's making drops it, though it was cancelled at 2 hours: the time
        // filter goes by when a row was made, not when it last changed.
        filter.sinceMs = kT0 + kHour + 1;
        EXPECT_EQ(ids(filter), Ids{});
    }
    ListFilter since;
    since.sinceMs = kT0 + 2 * kHour;
    // These are c and the row of the other number, both made at exactly 2 hours.
    EXPECT_EQ(ids(since).size(), 2u);
    since.sinceMs = kT0 + 3 * kHour;
    EXPECT_EQ(ids(since), Ids{});
}

TEST_P(QueueActsTest, BucketsShowWhatFloodControlKeepsAndHolds) {
    auto queue = Open("buckets");
    EXPECT_TRUE(queue->Buckets().empty());
    RowIn(*queue, State::kHeld);
    queue->Add({Alert("601100100")}, kT0);
    // The claim is what makes the second number's bucket, since adding a row charges nothing. It
    // passes over the held row, whose hold lasts until kT0 + kHour.
    queue->ClaimSend(ClaimRequest{kT0 + 2, "s/0", 60'000});
    const std::vector<BucketState> states = queue->Buckets();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].route, "ops");
    // The recipient is shown as it was written in the message, not in a common form.
    EXPECT_EQ(states[0].recipient, "+420 601 234 567");
    ASSERT_TRUE(states[0].bucket);
    // One token an hour has hardly begun to refill 2 ms after the send, so the bucket is below the
    // whole token a send needs.
    EXPECT_LT(states[0].bucket->tokens, 1.0);
    EXPECT_EQ(states[0].held, 1);
    EXPECT_GT(states[0].heldDueMs, kT0);
    EXPECT_EQ(states[1].recipient, "601100100");
    EXPECT_EQ(states[1].held, 0);
    EXPECT_EQ(states[1].heldDueMs, 0);
}

}  // namespace
}  // namespace kalvex::relay
