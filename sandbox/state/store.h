// The sandbox's memory: the messages the gateway accepted, their ids and
// delivery outcomes, and each account's credit. One SQLite database holds it,
// a file (kept across restarts) or SQLite's in-memory database, through the
// same code. Every write is one transaction, committed before the method
// returns; each change goes to the change feed in commit order and is heard
// after its commit. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "change_feed.h"
#include "clock.h"
#include "money.h"
#include "sqlite/connection.h"
#include "sqlite/statement.h"
#include "sqlite/transaction.h"

namespace kalvex::sandbox::state {

// The store could not read or write its database, or the file is not the
// sandbox's own.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

enum class DeliveryStatus { Pending = 0, Delivered = 1, NotDelivered = 2 };

// "pending", "delivered", "not_delivered".
const char* StatusName(DeliveryStatus status);
std::optional<DeliveryStatus> ParseStatus(std::string_view name);

// A message as the gateway accepts it; the store adds id, price, credit
// and time.
struct NewMessage {
    std::string account;  // the login
    std::string recipient;
    std::string normalizedRecipient;
    std::string text;          // UTF-8, entities decoded
    std::string receivedText;  // UTF-8, the element's characters as they came
    std::vector<std::string> warnings;
    // The outcome the message reaches `outcomeAfter` after sending on its
    // own (Delivered or NotDelivered); nullopt: it stays pending.
    std::optional<DeliveryStatus> outcome;
    std::chrono::milliseconds outcomeAfter{0};
};

struct StoredMessage {
    std::uint64_t sequence = 0;  // store order: increasing, never reused
    std::string id;
    std::string account;
    std::string recipient;
    std::string normalizedRecipient;
    std::string text;
    std::string receivedText;
    Cents price = 0;
    Cents creditAfter = 0;
    TimePoint sentAt;
    std::optional<DeliveryStatus> outcome;  // reached at outcomeAt
    TimePoint outcomeAt;
    std::vector<std::string> warnings;

    DeliveryStatus StatusAt(TimePoint now) const;
};

struct MessageFilter {
    std::optional<std::string> normalizedRecipient;
    std::optional<std::string> account;
    std::optional<DeliveryStatus> status;
    std::size_t limit = 50;
    // A part of the recipient as sent, the normalised one, the text or the
    // id, whatever the case and the diacritics (SearchKey).
    std::optional<std::string> query;
    std::optional<std::uint64_t> after;   // only sequence > after
    std::optional<std::uint64_t> before;  // only sequence < before
};

struct MessageList {
    std::size_t total = 0;  // all that match the filters, whatever the cursor and limit
    std::size_t newer = 0;  // of those, the ones at or after `before` (0 without it)
    std::vector<StoredMessage> messages;  // newest first
};

struct AccountSummary {
    std::string login;
    Cents credit = 0;
    std::size_t messages = 0;  // stored messages of the account
};

// One committed change, for the event hub.
struct Change {
    enum class Kind { Message, Status, Account, Cleared };
    Kind kind = Kind::Message;
    std::optional<StoredMessage> message;   // Message, Status
    std::optional<AccountSummary> account;  // Account; with Message, its new credit
    std::optional<std::string> removedId;   // Cleared: one message; nullopt: all
    std::uint64_t sequence = 0;             // the change feed's
};
using ChangeListener = std::function<void(const Change&)>;

struct StoreSettings {
    std::string path;           // "": in memory
    std::size_t keep = 100000;  // messages kept; the oldest go first
};

class Store {
  public:
    // Opens (or creates) the database. A file is opened in WAL mode with
    // full synchronisation and held exclusively: a second sandbox on the
    // same file fails here. Throws StoreError.
    // Changes go to `feed` (one of the store's own when null).
    explicit Store(StoreSettings settings, Clock clock = {},
                   std::shared_ptr<ChangeFeed> feed = nullptr);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Adds one who hears of every change, in commit order; all are added
    // before the store is shared.
    void AddListener(ChangeListener listener);

    // Tells the listeners that `message` has reached its outcome on its own
    // (its delivery time has passed), as a Status change.
    void AnnounceOutcome(const StoredMessage& message);

    // The accounts in use: each login without a stored credit starts with
    // `credit`; stored credits of known logins stay.
    void UseAccounts(const std::vector<std::string>& logins, Cents credit);

    // Charges `price` to the message's account and stores the message under
    // a fresh id, all in one committed transaction. nullopt: the credit is
    // below the price (nothing changes).
    std::optional<StoredMessage> Accept(const NewMessage& message, Cents price);

    std::optional<StoredMessage> Find(std::string_view id) const;
    std::optional<StoredMessage> Latest() const;
    MessageList List(const MessageFilter& filter) const;

    // false: no such message.
    bool Remove(std::string_view id);
    void RemoveAll();

    // Decides the outcome now. nullopt: no such message.
    std::optional<StoredMessage> SetStatus(std::string_view id, DeliveryStatus status);

    // Messages whose outcome comes after (`after`, `afterSequence`) and at
    // or before `upTo`, in the order of (outcome time, sequence), at most
    // `limit`; and the first outcome time after `after`, if any.
    std::vector<StoredMessage> OutcomesBetween(TimePoint after, std::uint64_t afterSequence,
                                               TimePoint upTo, std::size_t limit) const;
    std::optional<TimePoint> NextOutcomeAfter(TimePoint after) const;

    std::vector<AccountSummary> Accounts() const;
    // nullopt: no such account.
    std::optional<AccountSummary> SetCredit(std::string_view login, Cents credit);

    TimePoint Now() const { return clock_(); }
    std::size_t Keep() const { return settings_.keep; }
    ChangeFeed& Feed() const { return *feed_; }

  private:
    struct Statements;

    std::optional<StoredMessage> FindLocked(std::string_view id) const;
    std::optional<AccountSummary> AccountLocked(std::string_view login) const;
    std::string NewIdLocked();
    Statement& ListStatement(unsigned filterMask, bool count) const;
    // Queues `change` on the feed; call with mutex_ held, and Deliver()
    // once it is released.
    void QueueLocked(Change change) const;
    void Deliver() const { feed_->Deliver(); }

    const StoreSettings settings_;
    const Clock clock_;
    const std::shared_ptr<ChangeFeed> feed_;
    std::vector<ChangeListener> listeners_;

    mutable std::mutex mutex_;  // guards everything below
    mutable Connection connection_;
    std::unique_ptr<Statements> statements_;
    mutable std::map<unsigned, Statement> listStatements_;
    std::vector<std::string> logins_;
    std::size_t count_ = 0;
    std::mt19937_64 random_;
};

}  // namespace kalvex::sandbox::state
