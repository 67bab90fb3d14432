// The store's schema, its statements, and each change as one transaction.
#include "store.h"

#include "search_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace kalvex::sandbox::state {
namespace {

using std::chrono::milliseconds;

// Keeps messages and accounts in one SQLite connection that callers share under a single mutex. A
// change to a message or a credit runs its SQL, queues its event on the feed while the mutex is
// held, and delivers after letting go, so events follow the order of the writes and a listener can
// call the store again. Fixed queries are prepared once in Statements; listing queries are built
// from a bit mask on first use and kept. An outcome is stored ahead together with its time, so a
// status is worked out on reading, not written when the time comes.
constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    account TEXT NOT NULL,
    recipient TEXT NOT NULL,
    normalized_recipient TEXT NOT NULL,
    text TEXT NOT NULL,
    received_text TEXT NOT NULL,
    price INTEGER NOT NULL,
    credit_after INTEGER NOT NULL,
    sent_at INTEGER NOT NULL,
    outcome INTEGER,
    outcome_at INTEGER,
    warnings TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_by_recipient ON messages (normalized_recipient, seq);
CREATE INDEX IF NOT EXISTS messages_by_account ON messages (account, seq);
CREATE INDEX IF NOT EXISTS messages_by_outcome ON messages (outcome_at);
CREATE TABLE IF NOT EXISTS accounts (
    login TEXT PRIMARY KEY,
    credit INTEGER NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0
);
-- Each account's count of stored messages, kept by every insert and delete.
CREATE TRIGGER IF NOT EXISTS count_stored AFTER INSERT ON messages BEGIN
    UPDATE accounts SET message_count = message_count + 1 WHERE login = NEW.account;
END;
CREATE TRIGGER IF NOT EXISTS count_removed AFTER DELETE ON messages BEGIN
    UPDATE accounts SET message_count = message_count - 1 WHERE login = OLD.account;
END;
)";

// ReadMessage() reads these by position, 0 for id up to 12 for seq, so a change of order or a new
// column has to be made in both places.
constexpr char kColumns[] =
    "id, account, recipient, normalized_recipient, text, received_text, price, credit_after, "
    "sent_at, outcome, outcome_at, warnings, seq";

// The status a row shows at time ?1.
constexpr char kStatusAt[] =
    "(CASE WHEN outcome IS NOT NULL AND outcome_at <= ?1 THEN outcome ELSE 0 END)";

// The filters of a listing, as bits of a mask, and their conditions.
constexpr unsigned kByRecipient = 1;
constexpr unsigned kByAccount = 2;
constexpr unsigned kByStatus = 4;
constexpr unsigned kByQuery = 8;
constexpr unsigned kAfter = 16;  // the cursor's: rows only, not the count
// Has two senses in ListStatement(): rows take seq below the cursor, a count takes seq at or above
// it.
constexpr unsigned kBefore = 32;
// Not a filter: it only sets a count's cache key apart from that of the rows with the same
// filters.
constexpr unsigned kCount = 64;

// Drops what is finer than a millisecond, the precision of every time column.
std::int64_t Millis(TimePoint time) {
    return std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
}

TimePoint FromMillis(std::int64_t millis) {
    return TimePoint(milliseconds(millis));
}

// Warnings are stored one per line; none holds a line break.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) {
        joined += joined.empty() ? "" : "\n";
        joined += line;
    }
    return joined;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // An empty text gives no lines, so a message without warnings comes back with an empty list.
    // "a\nb" gives "a" from 0 to 1, then "b" from 2 to the end.
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Accept() and SetStatus() write the enumerator's own number, so 1 and 2 must stay the values of
// Delivered and NotDelivered. NULL or another number reads as no outcome.
std::optional<DeliveryStatus> OutcomeFrom(std::optional<std::int64_t> value) {
    if (value == 1) {
        return DeliveryStatus::Delivered;
    }
    if (value == 2) {
        return DeliveryStatus::NotDelivered;
    }
    return std::nullopt;
}

// search_key(text): SearchKey of a column, for the accent-insensitive query.
void SearchKeyFunction(sqlite3_context* context, int, sqlite3_value** values) {
    // The text is fetched before its byte count because sqlite3_value_text() may convert the
    // value, and the count must be that of the converted form.
    const unsigned char* text = sqlite3_value_text(values[0]);
    if (text == nullptr) {
        sqlite3_result_null(context);
        return;
    }
    const std::string key = SearchKey(
        std::string_view(reinterpret_cast<const char*>(text), sqlite3_value_bytes(values[0])));
    // SQLITE_TRANSIENT makes SQLite copy the key, which is gone once this function returns.
    sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

StoredMessage ReadMessage(const Statement& row) {
    StoredMessage message;
    message.id = row.Text(0);
    message.account = row.Text(1);
    message.recipient = row.Text(2);
    message.normalizedRecipient = row.Text(3);
    message.text = row.Text(4);
    message.receivedText = row.Text(5);
    message.price = row.Integer(6);
    message.creditAfter = row.Integer(7);
    message.sentAt = FromMillis(row.Integer(8));
    message.outcome = OutcomeFrom(row.OptionalInteger(9));
    // A missing time becomes the epoch. StatusAt() looks at the outcome first, so a message
    // without one still reads as pending.
    message.outcomeAt = FromMillis(row.OptionalInteger(10).value_or(0));
    message.warnings = SplitLines(row.Text(11));
    message.sequence = static_cast<std::uint64_t>(row.Integer(12));
    return message;
}

}  // namespace

const char* StatusName(DeliveryStatus status) {
    switch (status) {
        case DeliveryStatus::Delivered:
            return "delivered";
        case DeliveryStatus::NotDelivered:
            return "not_delivered";
        case DeliveryStatus::Pending:
            break;
    }
    // Pending leaves the switch by its break, and a value outside the enumeration ends up here
    // too.
    return "pending";
}

std::optional<DeliveryStatus> ParseStatus(std::string_view name) {
    // Compares with StatusName() itself, so the two directions cannot drift apart. The match is
    // exact, upper and lower case included.
    for (DeliveryStatus status :
         {DeliveryStatus::Pending, DeliveryStatus::Delivered, DeliveryStatus::NotDelivered}) {
        if (name == StatusName(status)) {
            return status;
        }
    }
    return std::nullopt;
}

DeliveryStatus StoredMessage::StatusAt(TimePoint now) const {
    // The boundary counts as reached: an outcome set for 5000 ms shows at 5000, not at 4999. The
    // SQL status expression makes the same comparison, and the two have to agree for a status
    // filter to match what is shown.
    return outcome && outcomeAt <= now ? *outcome : DeliveryStatus::Pending;
}

// The queries with fixed SQL, prepared once and reused. Each holds its own bindings and cursor, so
// it may be used only with the store's mutex held, and a query read for one row is reset before
// its next use.
struct Store::Statements {
    explicit Statements(const Connection& c)
        : insertAccount(
              c.Prepare("INSERT OR IGNORE INTO accounts (login, credit) VALUES (?1, ?2)")),
          credit(c.Prepare("SELECT credit, message_count FROM accounts WHERE login = ?1")),
          setCredit(c.Prepare("UPDATE accounts SET credit = ?2 WHERE login = ?1")),
          idTaken(c.Prepare("SELECT 1 FROM messages WHERE id = ?1")),
          insertMessage(c.Prepare(
              "INSERT INTO messages (id, account, recipient, normalized_recipient, text, "
              "received_text, price, credit_after, sent_at, outcome, outcome_at, warnings) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")),
          oldestIds(c.Prepare("SELECT id FROM messages ORDER BY seq LIMIT ?1")),
          pruneOldest(c.Prepare("DELETE FROM messages WHERE seq IN (SELECT seq FROM messages ORDER "
                                "BY seq LIMIT ?1)")),
          find(c.Prepare(std::string("SELECT ") + kColumns + " FROM messages WHERE id = ?1")),
          latest(c.Prepare(std::string("SELECT ") + kColumns +
                           " FROM messages ORDER BY seq DESC LIMIT 1")),
          remove(c.Prepare("DELETE FROM messages WHERE id = ?1")),
          removeAll(c.Prepare("DELETE FROM messages")),
          setOutcome(c.Prepare("UPDATE messages SET outcome = ?2, outcome_at = ?3 WHERE id = ?1")),
          count(c.Prepare("SELECT COUNT(*) FROM messages")),
          outcomes(c.Prepare(std::string("SELECT ") + kColumns +
                             " FROM messages WHERE outcome_at >= ?1 AND outcome_at <= ?2 AND "
                             "(outcome_at > ?1 OR seq > ?4) ORDER BY outcome_at, seq LIMIT ?3")),
          nextOutcome(c.Prepare("SELECT MIN(outcome_at) FROM messages WHERE outcome_at > ?1")) {}

    // OR IGNORE leaves an account that is already in the table with the credit it has.
    Statement insertAccount;
    Statement credit;
    Statement setCredit;
    Statement idTaken;
    Statement insertMessage;
    Statement oldestIds;
    // Picks the same rows as oldestIds when both get the same limit within one transaction, which
    // is how Accept() knows the ids it removes.
    Statement pruneOldest;
    Statement find;
    Statement latest;
    Statement remove;
    Statement removeAll;
    // Parameters 2 and 3 left unbound store NULL, which takes a message back to having no outcome.
    Statement setOutcome;
    Statement count;
    // Pages by the pair of time and sequence: after time 1000 and sequence 7, a row at 1000 with
    // sequence 8 is taken, one at 1000 with 7 is not, and one at 1001 is taken whatever its
    // sequence. Rows with a NULL time fail the comparisons and stay out.
    Statement outcomes;
    Statement nextOutcome;
};

namespace {

// The tables of the sandbox's own database (and SQLite's counter).
constexpr const char* kOwnTables[] = {"messages", "accounts", "sqlite_sequence"};

// Makes sure that `path` is a database the sandbox may use before SQLite
// opens it: a new file is left for the connection to make (empty, mode
// 0600); an existing one must be empty or an SQLite file. Throws
// StoreError; changes nothing then.
void CheckDatabaseFile(const std::string& path) {
    const int existing = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing file passes here. Any other failure, such as lacking permission, is reported
    // with the reason from errno, read before another call can change it.
    if (existing < 0) {
        if (errno == ENOENT) {
            return;
        }
        throw StoreError("cannot read the database " + path + ": " + std::strerror(errno));
    }
    char header[16] = {};
    const ssize_t got = read(existing, header, sizeof header);
    close(existing);
    static constexpr char kSqliteHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
    // Zero bytes read means an empty file, which is accepted. A shorter header, a failed read (-1)
    // or 16 bytes that differ are all refused.
    if (got != 0 &&
        (got != sizeof header || std::memcmp(header, kSqliteHeader, sizeof header) != 0)) {
        throw StoreError(path + " is not an SQLite database; the sandbox leaves it alone");
    }
}

// `path` once CheckDatabaseFile() has passed it; "" (in memory) as it is.
const std::string& CheckedPath(const std::string& path) {
    // Runs inside the constructor's initialiser list, so the file is checked before the connection
    // opens it. For this settings_ has to be declared ahead of connection_, as members are
    // initialised in order of declaration.
    if (!path.empty()) {
        CheckDatabaseFile(path);
    }
    return path;
}

// Refuses a database that holds tables other than the sandbox's own.
void CheckOwnTables(const Connection& connection, const std::string& path) {
    Statement tables =
        connection.Prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::string foreign;
    // Gathers every unknown table before refusing, so that the message names them all. A database
    // without tables passes.
    while (tables.Step()) {
        const std::string name = tables.Text(0);
        if (std::find(std::begin(kOwnTables), std::end(kOwnTables), name) == std::end(kOwnTables)) {
            foreign += (foreign.empty() ? "" : ", ") + name;
        }
    }
    if (!foreign.empty()) {
        throw StoreError(path + " is another program's database (it holds the tables " + foreign +
                         "); the sandbox leaves it alone");
    }
}

}  // namespace

Store::Store(StoreSettings settings, Clock clock, std::shared_ptr<ChangeFeed> feed)
    : settings_(std::move(settings)),
      clock_(OrSystemClock(std::move(clock))),
      feed_(feed ? std::move(feed) : std::make_shared<ChangeFeed>()),
      connection_(CheckedPath(settings_.path), sqlite::ThrowAs<StoreError>),
      random_(std::random_device{}()) {
    // Comes before the schema is created, so a database refused here gets none of the sandbox's
    // tables. An in-memory database has nothing to check.
    if (!settings_.path.empty()) {
        try {
            CheckOwnTables(connection_, settings_.path);
        } catch (const StoreError& error) {
            // Errors from CheckOwnTables() already carry the full message and are known by the
            // phrase "leaves it alone"; others get the path and that phrase added. Rewording the
            // phrase there means changing the search here.
            throw StoreError(std::string(error.what()).find("leaves it alone") != std::string::npos
                                 ? error.what()
                                 : settings_.path + " is not a database the sandbox can read (" +
                                       error.what() + "); the sandbox leaves it alone");
        }
    }
    try {
        if (!settings_.path.empty()) {
            // WAL with a sync at every commit: a message is on disk before its
            // answer leaves. The exclusive lock, taken now rather than at the
            // first write, keeps a second process off the file.
            connection_.Execute(
                "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; "
                "PRAGMA synchronous = FULL; BEGIN EXCLUSIVE; COMMIT;");
        }
        // Every statement in the schema has IF NOT EXISTS, so running it on a database from an
        // earlier start keeps its rows.
        connection_.Execute(kSchema);
        // SQLite holds such a function per connection, not in the file, so it is registered at
        // each start. ListStatement() needs it before it can prepare a query with a search text.
        if (sqlite3_create_function_v2(connection_.Handle(), "search_key", 1,
                                       SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                       SearchKeyFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw StoreError(sqlite3_errmsg(connection_.Handle()));
        }
    } catch (const StoreError& error) {
        throw StoreError("cannot use the database " + settings_.path + " (" + error.what() +
                         "; is another sandbox using it?)");
    }
    // Has to follow the schema, because SQLite refuses to prepare a statement on a table that does
    // not exist.
    statements_ = std::make_unique<Statements>(connection_);
    Statement& count = statements_->count;
    count.Step();
    // The table is counted once, for rows left by an earlier run. From here on Accept(), Remove()
    // and RemoveAll() keep count_ in step, and List() uses it as the total when no filter is set.
    count_ = static_cast<std::size_t>(count.Integer(0));
    count.Reset();
}

// Defined where Statements is a complete type, which its deletion needs.
Store::~Store() = default;

// Takes no lock, so listeners are to be added before other threads use the store.
void Store::AddListener(ChangeListener listener) {
    listeners_.push_back(std::move(listener));
}

void Store::AnnounceOutcome(const StoredMessage& message) {
    // Writes nothing to the database: the outcome and its time were stored earlier, and only the
    // listeners have to hear that the time has passed.
    QueueLocked({Change::Kind::Status, message, std::nullopt, std::nullopt});
    Deliver();
}

void Store::QueueLocked(Change change) const {
    // The feed supplies the sequence number when it runs the callback. The lambda is mutable
    // because it writes that number into its own copy of the change.
    feed_->Queue([this, change = std::move(change)](std::uint64_t sequence) mutable {
        change.sequence = sequence;
        for (const ChangeListener& listener : listeners_) {
            listener(change);
        }
    });
}

void Store::UseAccounts(const std::vector<std::string>& logins, Cents credit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(connection_);
    // One transaction for all logins, so either each of them has a row or none was added. The
    // given credit goes only to accounts new to the table.
    for (const std::string& login : logins) {
        statements_->insertAccount.Bind(1, login).Bind(2, credit).Run();
    }
    transaction.Commit();
    // Set after the commit, so a failure leaves the former list. Accounts() and SetCredit() go by
    // this list; rows of other logins stay in the table unseen by them.
    logins_ = logins;
}

std::string Store::NewIdLocked() {
    // 12 hex digits from a 48-bit random number; drawn again on a clash.
    while (true) {
        char text[16];
        // The mask keeps 48 bits, which is 12 hex digits, and the format pads with zeros: 255
        // becomes "0000000000ff". With its NUL that takes 13 of the 16 bytes.
        const unsigned long long value = random_() & 0xFFFFFFFFFFFFULL;
        std::snprintf(text, sizeof text, "%012llx", value);
        Statement& taken = statements_->idTaken;
        // Looks only at messages still stored. The caller holds the mutex until the insert, so no
        // other thread can take the id in between.
        taken.Bind(1, std::string_view(text));
        const bool clash = taken.Step();
        taken.Reset();
        if (!clash) {
            return text;
        }
    }
}

std::optional<StoredMessage> Store::Accept(const NewMessage& message, Cents price) {
    StoredMessage stored;
    std::optional<AccountSummary> account;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Credit, message and pruning belong to one transaction, so a failure cannot charge an
        // account for a message that was not stored.
        Transaction transaction(connection_);
        Statement& credit = statements_->credit;
        credit.Bind(1, message.account);
        const std::optional<Cents> before =
            credit.Step() ? std::optional<Cents>(credit.Integer(0)) : std::nullopt;
        credit.Reset();
        // An unknown account and too little credit both give nullopt, before anything is written.
        // Credit equal to the price is enough: 250 less 250 leaves 0.
        if (!before || *before < price) {
            return std::nullopt;
        }
        stored.id = NewIdLocked();
        stored.account = message.account;
        stored.recipient = message.recipient;
        stored.normalizedRecipient = message.normalizedRecipient;
        stored.text = message.text;
        stored.receivedText = message.receivedText;
        stored.price = price;
        stored.creditAfter = *before - price;
        // Cut to whole milliseconds before use, so that the message returned and announced carries
        // the same times as the row read back later.
        stored.sentAt =
            TimePoint(std::chrono::duration_cast<milliseconds>(clock_().time_since_epoch()));
        stored.outcome = message.outcome;
        stored.outcomeAt = stored.sentAt + message.outcomeAfter;
        stored.warnings = message.warnings;

        statements_->setCredit.Bind(1, message.account).Bind(2, stored.creditAfter).Run();
        Statement& insert = statements_->insertMessage;
        insert.Bind(1, stored.id)
            .Bind(2, stored.account)
            .Bind(3, stored.recipient)
            .Bind(4, stored.normalizedRecipient)
            .Bind(5, stored.text)
            .Bind(6, stored.receivedText)
            .Bind(7, stored.price)
            .Bind(8, stored.creditAfter)
            .Bind(9, Millis(stored.sentAt));
        // Without an outcome, parameters 10 and 11 stay unbound and are stored as NULL. That needs
        // the bindings of the statement's previous run to be cleared.
        if (stored.outcome) {
            insert.Bind(10, static_cast<std::int64_t>(*stored.outcome))
                .Bind(11, Millis(stored.outcomeAt));
        }
        insert.Bind(12, JoinLines(stored.warnings)).Run();
        // seq is an INTEGER PRIMARY KEY and so the rowid itself. AUTOINCREMENT keeps numbers of
        // deleted messages from coming back, which the listing cursors depend on.
        stored.sequence =
            static_cast<std::uint64_t>(sqlite3_last_insert_rowid(connection_.Handle()));
        std::size_t count = count_ + 1;
        const std::size_t keep = std::max<std::size_t>(settings_.keep, 1);
        std::vector<std::string> pruned;
        // Usually one row goes, but a lower limit than in an earlier run removes more: 500 stored
        // and a limit of 100 give 501 - 100 = 401. The limit is at least 1 and the new row has the
        // highest seq, so it is not pruned.
        if (count > keep) {
            const auto excess = static_cast<std::int64_t>(count - keep);
            Statement& oldest = statements_->oldestIds;
            oldest.Bind(1, excess);
            // The ids are read before the delete, since each needs its own event afterwards.
            while (oldest.Step()) {
                pruned.push_back(oldest.Text(0));
            }
            statements_->pruneOldest.Bind(1, excess).Run();
            count = keep;
        }
        transaction.Commit();
        // Changed only after the commit, so if that throws, the count still fits the table.
        count_ = count;
        // Read again after the insert and the pruning, so that message_count holds what the
        // triggers made of both.
        account = AccountLocked(message.account);
        // Those that --keep removed leave first, then one change for the
        // message and its account's new credit.
        for (std::string& id : pruned) {
            QueueLocked({Change::Kind::Cleared, std::nullopt, std::nullopt, std::move(id)});
        }
        QueueLocked({Change::Kind::Message, stored, account, std::nullopt});
    }
    // Outside the block that holds the mutex: the mutex is not recursive, and a listener that
    // calls the store would otherwise lock it twice.
    Deliver();
    return stored;
}

// Expects the mutex to be held, which lets SetStatus() read the row back within the same hold as
// its update.
std::optional<StoredMessage> Store::FindLocked(std::string_view id) const {
    Statement& find = statements_->find;
    find.Bind(1, id);
    std::optional<StoredMessage> found;
    if (find.Step()) {
        found = ReadMessage(find);
    }
    find.Reset();
    return found;
}

std::optional<StoredMessage> Store::Find(std::string_view id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return FindLocked(id);
}

std::optional<StoredMessage> Store::Latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement& latest = statements_->latest;
    std::optional<StoredMessage> found;
    if (latest.Step()) {
        found = ReadMessage(latest);
    }
    latest.Reset();
    return found;
}

Statement& Store::ListStatement(unsigned mask, bool count) const {
    // A count ignores the cursors, but for the count of the rows newer than
    // `before` (kBefore).
    const unsigned key = count ? (mask & ~kAfter) | kCount : mask;
    auto found = listStatements_.find(key);
    if (found != listStatements_.end()) {
        return found->second;
    }
    // ?1 the time of the status, ?2 recipient, ?3 account, ?4 status, ?5 limit,
    // ?6 the query's search key, ?7 after, ?8 before.
    std::string sql = count ? "SELECT COUNT(*) FROM messages WHERE ?1 = ?1"
                            : std::string("SELECT ") + kColumns + " FROM messages WHERE ?1 = ?1";
    if (mask & kByRecipient) {
        sql += " AND normalized_recipient = ?2";
    }
    if (mask & kByAccount) {
        sql += " AND account = ?3";
    }
    // Rows that are still pending compute to 0, so a filter for Pending works only while that
    // enumerator's value is 0.
    if (mask & kByStatus) {
        sql += std::string(" AND ") + kStatusAt + " = ?4";
    }
    // instr() looks for the key literally, so % and _ are no wildcards. The id is only lowered,
    // which suits a key that is already case folded.
    if (mask & kByQuery) {
        sql +=
            " AND (instr(search_key(recipient), ?6) > 0 OR instr(normalized_recipient, ?6) > 0 OR "
            "instr(search_key(text), ?6) > 0 OR instr(lower(id), ?6) > 0)";
    }
    if (!count && (mask & kAfter)) {
        sql += " AND seq > ?7";
    }
    if (mask & kBefore) {
        sql += count ? " AND seq >= ?8" : " AND seq < ?8";
    }
    if (!count) {
        sql += " ORDER BY seq DESC LIMIT ?5";
    }
    return listStatements_.emplace(key, connection_.Prepare(sql)).first->second;
}

MessageList Store::List(const MessageFilter& filter) const {
    const unsigned filters = (filter.normalizedRecipient ? kByRecipient : 0u) |
                             (filter.account ? kByAccount : 0u) | (filter.status ? kByStatus : 0u) |
                             (filter.query ? kByQuery : 0u);
    // The cursors are kept apart from the filters, as they move the page but must not change the
    // total.
    const unsigned mask = filters | (filter.after ? kAfter : 0u) | (filter.before ? kBefore : 0u);
    const std::string query = SearchKey(filter.query.value_or(""));
    // One reading of the clock serves the counts and the rows, so a message whose outcome time
    // passes meanwhile has the same status in all of them.
    const std::int64_t now = Millis(clock_());
    // Binds under the same conditions that set the mask bits, so each parameter bound is one that
    // the SQL contains. The cursors and the limit are bound separately, because not every
    // statement has them.
    auto bind = [&](Statement& statement) {
        statement.Bind(1, now);
        if (filter.normalizedRecipient) {
            statement.Bind(2, *filter.normalizedRecipient);
        }
        if (filter.account) {
            statement.Bind(3, *filter.account);
        }
        if (filter.status) {
            statement.Bind(4, static_cast<std::int64_t>(*filter.status));
        }
        if (filter.query) {
            statement.Bind(6, query);
        }
    };
    MessageList list;
    std::lock_guard<std::mutex> lock(mutex_);
    if (filters == 0) {
        list.total = count_;  // kept by every insert and delete
    } else {
        // kBefore is taken out because in a count it would select only the rows at or above the
        // cursor.
        Statement& count = ListStatement(mask & ~kBefore, true);
        bind(count);
        count.Step();
        list.total = static_cast<std::size_t>(count.Integer(0));
        count.Reset();
    }
    // With sequences 1 to 10, before 7 and a limit of 3, total is 10, newer is 4 (7 to 10) and the
    // rows are 6, 5 and 4.
    if (filter.before) {
        Statement& newer = ListStatement(mask, true);
        bind(newer);
        newer.Bind(8, static_cast<std::int64_t>(*filter.before));
        newer.Step();
        list.newer = static_cast<std::size_t>(newer.Integer(0));
        newer.Reset();
    }

    Statement& rows = ListStatement(mask, false);
    bind(rows);
    rows.Bind(5, static_cast<std::int64_t>(filter.limit));
    // Rows come newest first even with this cursor: after 2 and a limit of 3 out of 1 to 10 give
    // 10, 9 and 8, not 3, 4 and 5.
    if (filter.after) {
        rows.Bind(7, static_cast<std::int64_t>(*filter.after));
    }
    if (filter.before) {
        rows.Bind(8, static_cast<std::int64_t>(*filter.before));
    }
    while (rows.Step()) {
        list.messages.push_back(ReadMessage(rows));
    }
    return list;
}

bool Store::Remove(std::string_view id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statements_->remove.Bind(1, id).Run();
        // Counts the rows the DELETE itself removed, not the trigger's update. Zero means that the
        // id is not stored, and then no event goes out.
        if (sqlite3_changes(connection_.Handle()) == 0) {
            return false;
        }
        --count_;
        QueueLocked({Change::Kind::Cleared, std::nullopt, std::nullopt, std::string(id)});
    }
    Deliver();
    return true;
}

void Store::RemoveAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The delete trigger runs for each row, so the accounts' message counts fall to match
        // while their credit stays.
        statements_->removeAll.Run();
        count_ = 0;
        // A Cleared change without an id stands for all messages, where Remove() and the pruning
        // name one.
        QueueLocked({Change::Kind::Cleared, std::nullopt, std::nullopt, std::nullopt});
    }
    Deliver();
}

std::optional<StoredMessage> Store::SetStatus(std::string_view id, DeliveryStatus status) {
    std::optional<StoredMessage> changed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::int64_t now = Millis(clock_());
        Statement& set = statements_->setOutcome;
        set.Bind(1, id);
        // A final status takes the present moment as its time and so shows at once. For Pending
        // both parameters stay unbound, and the NULLs also cancel an outcome still to come; the
        // previous run's bindings must be cleared for this.
        if (status != DeliveryStatus::Pending) {
            set.Bind(2, static_cast<std::int64_t>(status)).Bind(3, now);
        }
        set.Run();
        // SQLite counts a matched row even if its values stay the same, so setting the same status
        // again still reports a change; zero means an unknown id.
        if (sqlite3_changes(connection_.Handle()) == 0) {
            return std::nullopt;
        }
        changed = FindLocked(id);
        QueueLocked({Change::Kind::Status, changed, std::nullopt, std::nullopt});
    }
    Deliver();
    return changed;
}

std::vector<StoredMessage> Store::OutcomesBetween(TimePoint after, std::uint64_t afterSequence,
                                                  TimePoint upTo, std::size_t limit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement& outcomes = statements_->outcomes;
    // To go on after a full batch, pass the time and sequence of its last message: messages that
    // share this millisecond are then neither skipped nor repeated.
    outcomes.Bind(1, Millis(after))
        .Bind(2, Millis(upTo))
        .Bind(3, static_cast<std::int64_t>(limit))
        .Bind(4, static_cast<std::int64_t>(afterSequence));
    std::vector<StoredMessage> reached;
    while (outcomes.Step()) {
        reached.push_back(ReadMessage(outcomes));
    }
    return reached;
}

std::optional<TimePoint> Store::NextOutcomeAfter(TimePoint after) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement& next = statements_->nextOutcome;
    next.Bind(1, Millis(after));
    std::optional<TimePoint> found;
    if (next.Step()) {
        // MIN() gives one row even when nothing matches, with NULL in it, so the value has to be
        // tested as well as the step.
        if (const std::optional<std::int64_t> millis = next.OptionalInteger(0)) {
            found = FromMillis(*millis);
        }
    }
    next.Reset();
    return found;
}

std::optional<AccountSummary> Store::AccountLocked(std::string_view login) const {
    Statement& credit = statements_->credit;
    credit.Bind(1, login);
    std::optional<AccountSummary> summary;
    if (credit.Step()) {
        summary = AccountSummary{std::string(login), credit.Integer(0),
                                 static_cast<std::size_t>(credit.Integer(1))};
    }
    credit.Reset();
    return summary;
}

std::vector<AccountSummary> Store::Accounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AccountSummary> accounts;
    // Follows the order in which UseAccounts() got the logins, and passes over one that has no
    // row.
    for (const std::string& login : logins_) {
        if (std::optional<AccountSummary> summary = AccountLocked(login)) {
            accounts.push_back(std::move(*summary));
        }
    }
    return accounts;
}

std::optional<AccountSummary> Store::SetCredit(std::string_view login, Cents credit) {
    std::optional<AccountSummary> summary;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A login that is only in the table, left from an earlier run, is refused as unknown.
        if (std::find(logins_.begin(), logins_.end(), login) == logins_.end()) {
            return std::nullopt;
        }
        // Replaces the credit, it does not add to it. Prices and credits recorded with messages
        // stay as they were.
        statements_->setCredit.Bind(1, login).Bind(2, credit).Run();
        summary = AccountLocked(login);
        QueueLocked({Change::Kind::Account, std::nullopt, summary, std::nullopt});
    }
    Deliver();
    return summary;
}

}  // namespace kalvex::sandbox::state
