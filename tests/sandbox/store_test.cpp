// The inbox's store: charging and storing in one step, retention, listing
// filters, outcomes, and a database file that outlives its process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "scratch_directory.h"
#include "state/fault_rule.h"
#include "state/outcome_announcer.h"
#include "state/store.h"

namespace kalvex::sandbox::state {
namespace {

using test::ScratchDirectory;

using std::chrono::milliseconds;

// Exercises Store, FaultSwitch and OutcomeAnnouncer together with the listeners they call. Most
// tests build a Store on a clock they move by hand, name its accounts with UseAccounts, and then
// accept messages, because a message for an unknown account is refused. The announcer tests add a
// second thread, which reports outcomes as they fall due and is nudged with Wake(). The last test
// commits from several threads and checks that changes of the store and of the fault switch share
// one unbroken numbering.
const TimePoint kStart = std::chrono::system_clock::from_time_t(1709287200);

// Gives a message that is due as delivered 12 seconds after it is accepted; tests change single
// fields from there. The national number gets 420 in front, so "601234567" is stored under
// "420601234567". The text is "Příliš žluťoučký" in UTF-8.
NewMessage Message(const std::string& recipient, const std::string& account = "kiwi") {
    NewMessage message;
    message.account = account;
    message.recipient = recipient;
    message.normalizedRecipient = "420" + recipient;
    message.text = "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD";
    message.receivedText = message.text;
    message.warnings = {"first", "second"};
    message.outcome = DeliveryStatus::Delivered;
    message.outcomeAfter = milliseconds(12000);
    return message;
}

// The clock reads `now` at each call, so a test moves time for its store by changing `now`,
// without waiting.
class InboxStoreTest : public ::testing::Test {
  protected:
    Clock clock = [this] { return now; };
    TimePoint now = kStart;
};

TEST_F(InboxStoreTest, AcceptChargesAndStoresInOneStepAndRefusesBelowThePrice) {
    Store store({}, clock);
    // A credit of 250 pays for exactly two messages at 125: it goes to 125, then to 0. The second
    // one shows that a credit equal to the price is enough.
    store.UseAccounts({"kiwi", "bob"}, 250);
    const std::optional<StoredMessage> first = store.Accept(Message("601234567"), 125);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id.size(), 12u);
    EXPECT_EQ(first->creditAfter, 125);
    EXPECT_EQ(first->sentAt, kStart);
    EXPECT_EQ(first->warnings, (std::vector<std::string>{"first", "second"}));
    ASSERT_TRUE(store.Accept(Message("601234568"), 125));
    EXPECT_FALSE(store.Accept(Message("601234569"), 125)) << "no credit left";
    EXPECT_FALSE(store.Accept(Message("601234569", "nobody"), 125)) << "unknown account";

    const std::vector<AccountSummary> accounts = store.Accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].login, "kiwi");
    EXPECT_EQ(accounts[0].credit, 0);
    EXPECT_EQ(accounts[0].messages, 2u);
    // Neither refusal touched the other account.
    EXPECT_EQ(accounts[1].credit, 250);
    EXPECT_EQ(store.Find(first->id)->text, Message("").text);
}

TEST_F(InboxStoreTest, StatusFollowsTheClockUntilDecidedAndFiltersSeeIt) {
    Store store({}, clock);
    store.UseAccounts({"kiwi", "bob"}, 10000);
    const std::string a = store.Accept(Message("601000001"), 1)->id;
    const std::string b = store.Accept(Message("601000002", "bob"), 1)->id;
    // This message has no outcome, so time alone never decides it. It shares its recipient with
    // the first one, so that the recipient filter has two hits.
    NewMessage never = Message("601000001");
    never.outcome.reset();
    const std::string c = store.Accept(never, 1)->id;

    // The filters below are filled by position: recipient, account, status, limit, and three
    // fields left at their defaults.
    auto ids = [&](const MessageFilter& filter) {
        std::vector<std::string> found;
        for (const StoredMessage& message : store.List(filter).messages) {
            found.push_back(message.id);
        }
        return found;
    };
    EXPECT_EQ(ids({}), (std::vector<std::string>{c, b, a})) << "newest first";
    EXPECT_EQ(ids({std::string("420601000001"), {}, {}, 50, {}, {}, {}}),
              (std::vector<std::string>{c, a}));
    EXPECT_EQ(ids({{}, std::string("bob"), {}, 50, {}, {}, {}}), (std::vector<std::string>{b}));
    EXPECT_EQ(ids({{}, {}, DeliveryStatus::Pending, 50, {}, {}, {}}),
              (std::vector<std::string>{c, b, a}));
    // `total` counts every match, while the limit of 1 cuts only the messages returned.
    EXPECT_EQ(store.List({{}, {}, {}, 1, {}, {}, {}}).total, 3u);
    EXPECT_EQ(store.List({{}, {}, {}, 1, {}, {}, {}}).messages.size(), 1u);

    // Exactly at 12000 ms the outcome already counts as reached; the message without an outcome
    // stays pending and drops out of this list.
    now += milliseconds(12000);
    EXPECT_EQ(ids({{}, {}, DeliveryStatus::Delivered, 50, {}, {}, {}}),
              (std::vector<std::string>{b, a}));
    now += milliseconds(5);
    // A status set by hand replaces an outcome that was already reached (b) and decides a message
    // that had none (c).
    ASSERT_TRUE(store.SetStatus(b, DeliveryStatus::NotDelivered));
    ASSERT_TRUE(store.SetStatus(c, DeliveryStatus::Delivered));
    EXPECT_EQ(store.Find(c)->outcomeAt, now) << "decided now";
    EXPECT_EQ(ids({{}, {}, DeliveryStatus::Delivered, 50, {}, {}, {}}),
              (std::vector<std::string>{c, a}));
    EXPECT_EQ(ids({{}, {}, DeliveryStatus::NotDelivered, 50, {}, {}, {}}),
              (std::vector<std::string>{b}));
    EXPECT_FALSE(store.SetStatus("0123456789ab", DeliveryStatus::Delivered));

    EXPECT_TRUE(store.Remove(a));
    // Removing the same id again reports that nothing was there.
    EXPECT_FALSE(store.Remove(a));
    EXPECT_FALSE(store.Find(a));
    EXPECT_EQ(store.Latest()->id, c);
    store.RemoveAll();
    EXPECT_FALSE(store.Latest());
    EXPECT_EQ(store.List({}).total, 0u);
}

TEST_F(InboxStoreTest, TheQueryIgnoresCaseAndDiacriticsAndPagesCountWhatIsNewer) {
    Store store({}, clock);
    store.UseAccounts({"kiwi"}, 10000);
    NewMessage plain = Message("601000001");
    // The same words without diacritics, so one query has to find both spellings.
    plain.text = "Prilis zlutoucky kun";  // as the library sends Czech letters
    const StoredMessage a = *store.Accept(plain, 1);
    const StoredMessage b = *store.Accept(Message("601000002"), 1);  // "Příliš žluťoučký"
    NewMessage other = Message("601000003");
    other.text = "Ahoj";
    const StoredMessage c = *store.Accept(other, 1);

    auto ids = [&](const std::string& query) {
        MessageFilter filter;
        filter.query = query;
        std::vector<std::string> found;
        for (const StoredMessage& message : store.List(filter).messages) {
            found.push_back(message.id);
        }
        return found;
    };
    // Newest first, the order in which List returns its matches.
    const std::vector<std::string> both{b.id, a.id};
    EXPECT_EQ(ids("\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"), both);  // žluťoučký
    EXPECT_EQ(ids("zlutoucky"), both);
    EXPECT_EQ(ids("\xC5\xBDLU\xC5\xA4OU\xC4\x8CK\xC3\x9D"), both);  // ŽLUŤOUČKÝ
    EXPECT_EQ(ids("AHOJ"), std::vector<std::string>{c.id});
    EXPECT_EQ(ids(c.id.substr(2, 6)), std::vector<std::string>{c.id}) << "a part of the id";

    // The second page (before c): the one newer than it counted, whatever the limit.
    MessageFilter page;
    // `before` leaves out the named message itself: with c as the bound, the page starts at b, and
    // c is the one counted as newer.
    page.before = c.sequence;
    page.limit = 1;
    const MessageList second = store.List(page);
    EXPECT_EQ(second.total, 3u);
    EXPECT_EQ(second.newer, 1u);
    ASSERT_EQ(second.messages.size(), 1u);
    EXPECT_EQ(second.messages[0].id, b.id);
    page.query = "zlutoucky";
    // Now the page would hold a. The bound b counts as newer because it matches the query, c does
    // not match, so the result is 1 and not 2.
    page.before = b.sequence;
    EXPECT_EQ(store.List(page).newer, 1u) << "b only: c does not match";
    EXPECT_EQ(store.List({}).newer, 0u);
}

TEST_F(InboxStoreTest, KeepsTheNewestMessagesOnly) {
    // A limit of 3 messages: the fourth accept pushes out the first message and the fifth pushes
    // out the second.
    Store store({"", 3}, clock);
    store.UseAccounts({"kiwi"}, 10000);
    std::vector<std::string> removed;  // as the listeners hear of them
    store.AddListener([&](const Change& change) {
        if (change.kind == Change::Kind::Cleared) {
            // A clearing that names no id is recorded as "all", so it could not pass for the
            // removal of a single message in the final comparison.
            removed.push_back(change.removedId.value_or("all"));
        }
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(store.Accept(Message("60100000" + std::to_string(i)), 1)->id);
    }
    const MessageList list = store.List({});
    EXPECT_EQ(list.total, 3u);
    EXPECT_EQ(list.messages.back().id, ids[2]);
    EXPECT_FALSE(store.Find(ids[1]));
    EXPECT_EQ(store.Accounts()[0].credit, 10000 - 5) << "retention keeps the charges";
    EXPECT_EQ(removed, (std::vector<std::string>{ids[0], ids[1]})) << "a removal is a change";
}

TEST_F(InboxStoreTest, AFileKeepsMessagesAndCreditsAndIsHeldByOneStoreAtATime) {
    // Declared before the stores so that it is destroyed after them, when the database file is no
    // longer open.
    ScratchDirectory directory;
    const std::string path = directory.Path() + "/inbox.db";
    std::string id;
    {
        Store store({path, 100}, clock);
        store.UseAccounts({"kiwi"}, 10000);
        id = store.Accept(Message("601234567"), 125)->id;
        ASSERT_TRUE(store.SetStatus(id, DeliveryStatus::NotDelivered));
        // The first store is still alive in this scope, so a second one on the same path must fail
        // to open. The end of the scope releases the file for the reopening below.
        EXPECT_THROW(Store({path, 100}, clock), StoreError);
    }
    Store reopened({path, 100}, clock);
    EXPECT_THROW(Store({path, 100}, clock), StoreError) << "held before its first write";
    // The starting credit applies only to accounts the file does not know: kiwi keeps 10000 - 125
    // = 9875 and bob gets 500.
    reopened.UseAccounts({"kiwi", "bob"}, 500);
    const std::optional<StoredMessage> message = reopened.Find(id);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, Message("").text);
    // `now` has not moved since the message was accepted, so its timed outcome is not due yet;
    // this status can only come from the stored decision.
    EXPECT_EQ(message->StatusAt(now), DeliveryStatus::NotDelivered);
    EXPECT_EQ(reopened.Accounts()[0].credit, 10000 - 125) << "the stored credit stays";
    EXPECT_EQ(reopened.Accounts()[1].credit, 500) << "a new account starts afresh";
    EXPECT_NE(reopened.Accept(Message("601234567"), 125)->id, id);
}

TEST_F(InboxStoreTest, ListenersHearOfEachCommittedChange) {
    Store store({}, clock);
    std::vector<Change::Kind> heard;
    store.AddListener([&](const Change& change) { heard.push_back(change.kind); });
    // The listener is already in place here, yet no entry for this call appears in `heard`:
    // setting up accounts is not announced.
    store.UseAccounts({"kiwi"}, 100);
    const std::string id = store.Accept(Message("601234567"), 100)->id;
    // The credit of 100 went on the first message. A refused accept commits nothing and so reaches
    // no listener, and the same goes for the unknown account below.
    EXPECT_FALSE(store.Accept(Message("601234567"), 100));
    store.SetStatus(id, DeliveryStatus::Delivered);
    store.SetCredit("kiwi", 5);
    EXPECT_FALSE(store.SetCredit("nobody", 5));
    store.Remove(id);
    using K = Change::Kind;
    EXPECT_EQ(heard, (std::vector<K>{K::Message, K::Status, K::Account, K::Cleared}));
}

TEST(InboxOutcomeAnnouncerTest, TellsOfEachOutcomeWhenItsTimeComesAndNotBefore) {
    // No test clock is passed here, so the delays below pass in real time.
    Store store({});
    store.UseAccounts({"kiwi"}, 10000);
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> reached;
    // The callback runs on the announcer's thread, hence the mutex around `reached`. The mutex,
    // the condition variable and the vector are declared first so that they outlive the announcer.
    OutcomeAnnouncer announcer(store, [&](const StoredMessage& message) {
        std::lock_guard<std::mutex> lock(mutex);
        reached.push_back(message.id);
        told.notify_all();
    });
    NewMessage later = Message("601234567");
    later.outcomeAfter = milliseconds(400);
    NewMessage sooner = Message("601234568");
    // Accepted second but due first: the announcer, possibly already waiting for the 400 ms
    // message, has to turn to the one due at 150 ms.
    sooner.outcomeAfter = milliseconds(150);
    NewMessage never = Message("601234569");
    never.outcome.reset();
    const std::string laterId = store.Accept(later, 1)->id;
    announcer.Wake();
    const std::string soonerId = store.Accept(sooner, 1)->id;
    announcer.Wake();
    store.Accept(never, 1);
    announcer.Wake();

    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(reached.empty());
    // wait_for gives up the mutex while it waits, without which the callback could not add an id.
    ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(10), [&] { return reached.size() == 2; }));
    EXPECT_EQ(reached, (std::vector<std::string>{soonerId, laterId}));
}

// More outcomes in one millisecond than one look of the announcer takes.
TEST(InboxOutcomeAnnouncerTest, TellsOfEveryOutcomeOfOneMillisecondPastOneBatch) {
    // Atomic because the test thread writes it while the announcer's thread reads it through the
    // clock.
    std::atomic<std::int64_t> nowMillis{0};
    // Whether the announcer's thread has read the clock (its first look).
    const std::thread::id testThread = std::this_thread::get_id();
    std::atomic<bool> announcerLooked{false};
    Store store({}, [&] {
        // The clock is called from the test thread too, for instance by Accept, so only a call
        // from another thread counts as the announcer's look.
        if (std::this_thread::get_id() != testThread) {
            announcerLooked = true;
        }
        return kStart + milliseconds(nowMillis.load());
    });
    store.UseAccounts({"kiwi"}, 1000000);
    constexpr std::size_t kMessages = 1234;
    NewMessage message = Message("601234567");
    // All messages are accepted while the clock stands at 0, so every one of them falls due at the
    // same millisecond, 1.
    message.outcomeAfter = milliseconds(1);
    for (std::size_t i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(store.Accept(message, 1));
    }
    std::mutex mutex;
    std::condition_variable told;
    // A set counts each message once, so reaching kMessages means that all the different ids were
    // told, not that some came twice.
    std::set<std::string> reached;
    OutcomeAnnouncer announcer(store, [&](const StoredMessage& stored) {
        std::lock_guard<std::mutex> lock(mutex);
        reached.insert(stored.id);
        told.notify_all();
    });
    for (int i = 0; i < 1000 && !announcerLooked; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    // The clock moves before the wake. The other way round, the announcer could look while the
    // time is still 0 and find nothing due.
    nowMillis = 5;
    announcer.Wake();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(told.wait_for(lock, std::chrono::seconds(10), [&] {
        return reached.size() == kMessages;
    })) << reached.size();
}

// Changes committed by several threads at once reach the listeners in the
// order of their commits, each with the next sequence number.
TEST_F(InboxStoreTest, ChangesFromParallelCommitsArriveInSequenceOrder) {
    // The store and the fault switch take their sequence numbers from this one feed, which is what
    // lets the test expect a single run of numbers across both.
    auto feed = std::make_shared<ChangeFeed>();
    Store store({}, clock, feed);
    FaultSwitch faults(feed);
    store.UseAccounts({"kiwi"}, 1000000);
    std::vector<std::uint64_t> sequences;
    std::vector<std::uint64_t> messageSequences;
    store.AddListener([&](const Change& change) {  // deliveries run one at a time
        sequences.push_back(change.sequence);
        if (change.kind == Change::Kind::Message) {
            // This is the message's own number in the store, apart from the number of the change;
            // it must rise in the order of delivery as well.
            messageSequences.push_back(change.message->sequence);
        }
    });
    faults.SetListener([&](const std::optional<FaultRule>&, std::uint64_t sequence) {
        sequences.push_back(sequence);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 60; ++i) {
                store.Accept(Message("601234567"), 1);
                // True for i = 0, 10, 20, 30, 40 and 50, which makes six fault rules per thread.
                if (i % 10 == 0) {
                    faults.Set(FaultRule{});
                }
            }
        });
    }
    // The vectors are read without a lock below, which is sound only after every writing thread
    // has ended.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 360 messages and 36 fault rules make 396 changes.
    ASSERT_EQ(sequences.size(), 6u * 60u + 6u * 6u);
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        // The numbering starts at 1 and has neither gaps nor repeats, and delivery follows it
        // exactly.
        EXPECT_EQ(sequences[i], i + 1) << "at " << i;
    }
    EXPECT_TRUE(std::is_sorted(messageSequences.begin(), messageSequences.end()));
}

}  // namespace
}  // namespace kalvex::sandbox::state
