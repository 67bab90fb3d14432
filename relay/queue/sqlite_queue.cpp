// The SQLite queue: its schema (rows, attempts, keys, the counts by state
// kept by triggers, the buckets and the sends counted under the daily cap),
// the one writer whose commits every write shares, the claim that decides
// flood control inside its transaction, an operator's cancel and resend,
// and the reads on a connection of their own.
#include "queue/sqlite_queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>
#include <utility>

#include "queue/kept_keys.h"
#include "recipient.h"
#include "sqlite/connection.h"
#include "sqlite/statement.h"
#include "sqlite/transaction.h"

namespace kalvex::relay {
namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// Every failure of the database is a QueueError.
constexpr sqlite::Thrower kThrower = sqlite::ThrowAs<QueueError>;

// Tables that exist are left as they are, so a column added here must also be listed in
// kAddedColumns or a file that already has the table never gets it. Attempts point to their row by
// number only, without a foreign key, which is why Prune() deletes them itself.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS deliveries (
    id INTEGER PRIMARY KEY,
    recipient TEXT NOT NULL,
    text TEXT NOT NULL,
    summary TEXT NOT NULL,
    route TEXT NOT NULL,
    state TEXT NOT NULL,
    created_ms INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL,
    due_ms INTEGER NOT NULL,
    tries INTEGER NOT NULL DEFAULT 0,
    gateway_id TEXT NOT NULL DEFAULT '',
    accepted_ms INTEGER NOT NULL DEFAULT 0,
    report TEXT NOT NULL DEFAULT '',
    fallback TEXT NOT NULL,
    fallback_after_ms INTEGER NOT NULL,
    fallback_of INTEGER NOT NULL DEFAULT 0,
    fallback_id INTEGER NOT NULL DEFAULT 0,
    merged_into INTEGER NOT NULL DEFAULT 0,
    claimed_by TEXT NOT NULL DEFAULT '',
    claimed_until_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS attempts (
    delivery INTEGER NOT NULL,
    at_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    code INTEGER NOT NULL,
    error TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS attempts_delivery ON attempts (delivery);
CREATE TABLE IF NOT EXISTS idempotency_keys (
    key TEXT PRIMARY KEY,
    created_ms INTEGER NOT NULL,
    ids TEXT NOT NULL,
    fingerprint TEXT NOT NULL DEFAULT ''
);
)sql";

// Columns a file made by an earlier version lacks, added on open.
constexpr const char* kAddedColumns[][3] = {
    {"deliveries", "merged_into", "INTEGER NOT NULL DEFAULT 0"},
    {"deliveries", "claimed_by", "TEXT NOT NULL DEFAULT ''"},
    {"deliveries", "claimed_until_ms", "INTEGER NOT NULL DEFAULT 0"},
    // 0: a sending row reserved ahead of its exchange, which has not started.
    {"deliveries", "started", "INTEGER NOT NULL DEFAULT 1"},
    // A key kept by an earlier version has no fingerprint: compared with nothing.
    {"idempotency_keys", "fingerprint", "TEXT NOT NULL DEFAULT ''"},
    // 1: its fallback is a second try, its text marked so.
    {"deliveries", "resend_unconfirmed", "INTEGER NOT NULL DEFAULT 0"},
    // Queued held for quiet hours until then (0: not): merged into no send before.
    {"deliveries", "held_until_ms", "INTEGER NOT NULL DEFAULT 0"},
    // The links of an operator's resend (Queue::Resend()).
    {"deliveries", "resend_of", "INTEGER NOT NULL DEFAULT 0"},
    {"deliveries", "resent_as", "INTEGER NOT NULL DEFAULT 0"},
    // messaging::RecipientKey() of the recipient, for listings by number;
    // filled in for the rows of an earlier file when it is added.
    {"deliveries", "recipient_key", "TEXT NOT NULL DEFAULT ''"},
};

// After the columns: indexes, one for each way the rows are looked up, as
// few as a new row must update (the partial ones named by the statements
// that use them: the planner would rather sort); the counts by state; and
// flood control's memory. The indexes of an earlier version go.
constexpr const char* kIndexes = R"sql(
DROP INDEX IF EXISTS deliveries_due;
DROP INDEX IF EXISTS deliveries_recipient;
DROP INDEX IF EXISTS deliveries_by_recipient;
CREATE INDEX IF NOT EXISTS deliveries_by_recipient_key ON deliveries (recipient_key, id);
CREATE INDEX IF NOT EXISTS deliveries_by_state ON deliveries (state, id);
CREATE INDEX IF NOT EXISTS deliveries_waiting ON deliveries (due_ms)
    WHERE state IN ('queued', 'held');
CREATE INDEX IF NOT EXISTS deliveries_expiring ON deliveries (expires_ms)
    WHERE state IN ('queued', 'held');
CREATE INDEX IF NOT EXISTS deliveries_held ON deliveries (recipient, route)
    WHERE state = 'held';
CREATE INDEX IF NOT EXISTS deliveries_reports ON deliveries (due_ms)
    WHERE state = 'accepted';
CREATE INDEX IF NOT EXISTS deliveries_merged ON deliveries (merged_into)
    WHERE merged_into != 0;
CREATE INDEX IF NOT EXISTS deliveries_fallback_open ON deliveries (state)
    WHERE fallback != '' AND fallback_id = 0 AND fallback_of = 0
    AND state IN ('accepted', 'not_delivered', 'unknown', 'refused');
CREATE TABLE IF NOT EXISTS buckets (
    route TEXT NOT NULL,
    recipient TEXT NOT NULL,
    tokens REAL NOT NULL,
    updated_ms INTEGER NOT NULL,
    PRIMARY KEY (route, recipient)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS charges (
    delivery INTEGER PRIMARY KEY,
    at_ms INTEGER NOT NULL,
    bucket INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS charges_at ON charges (at_ms);
)sql";

// Run once, when state_counts is missing: a second run would fail on the existing table. The rows
// present are counted first and the triggers keep the counts from then on, so a row going from
// queued to sending takes one from "queued" and adds one to "sending". The WHEN clause spares the
// write when an update sets the state the row already has, as when a held row is held again.
constexpr const char* kCounts = R"sql(
CREATE TABLE state_counts (state TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO state_counts (state, n) SELECT state, COUNT(*) FROM deliveries GROUP BY state;
CREATE TRIGGER count_added AFTER INSERT ON deliveries BEGIN
    INSERT INTO state_counts (state, n) VALUES (NEW.state, 1)
        ON CONFLICT (state) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER count_moved AFTER UPDATE OF state ON deliveries
    WHEN OLD.state != NEW.state BEGIN
    UPDATE state_counts SET n = n - 1 WHERE state = OLD.state;
    INSERT INTO state_counts (state, n) VALUES (NEW.state, 1)
        ON CONFLICT (state) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER count_removed AFTER DELETE ON deliveries BEGIN
    UPDATE state_counts SET n = n - 1 WHERE state = OLD.state;
END;
)sql";

// ReadRows() reads these by position, so a column added, dropped or moved here needs the same
// change there. The columns started and recipient_key are left out: they are used inside
// statements only and have no field in Delivery.
constexpr const char* kColumns =
    "id, recipient, text, summary, route, state, created_ms, expires_ms, due_ms, tries, "
    "gateway_id, accepted_ms, report, fallback, fallback_after_ms, fallback_of, fallback_id, "
    "merged_into, claimed_by, claimed_until_ms, resend_of, resent_as, resend_unconfirmed, "
    "held_until_ms";

// `rest` follows the table's name directly, so it may begin with INDEXED BY as well as with WHERE.
std::string Select(const std::string& rest) {
    return std::string("SELECT ") + kColumns + " FROM deliveries " + rest;
}

// Reads the statement to its end into memory, so the caller may go on to change the same rows, or
// bind the statement again, without disturbing the read.
std::vector<Delivery> ReadRows(Statement& statement) {
    std::vector<Delivery> rows;
    while (statement.Step()) {
        Delivery row;
        int column = 0;
        row.id = statement.Integer(column++);
        row.recipient = statement.Text(column++);
        row.text = statement.Text(column++);
        row.summary = statement.Text(column++);
        row.route = statement.Text(column++);
        // A word StateFromWord() does not know makes this one row unknown instead of failing the
        // whole read.
        row.state = StateFromWord(statement.Text(column++)).value_or(State::kUnknown);
        row.createdMs = statement.Integer(column++);
        row.expiresMs = statement.Integer(column++);
        row.dueMs = statement.Integer(column++);
        row.tries = statement.Integer(column++);
        row.gatewayId = statement.Text(column++);
        row.acceptedMs = statement.Integer(column++);
        row.report = statement.Text(column++);
        row.fallback = statement.Text(column++);
        row.fallbackAfterMs = statement.Integer(column++);
        row.fallbackOf = statement.Integer(column++);
        row.fallbackId = statement.Integer(column++);
        row.mergedInto = statement.Integer(column++);
        row.claimedBy = statement.Text(column++);
        row.claimedUntilMs = statement.Integer(column++);
        row.resendOf = statement.Integer(column++);
        row.resentAs = statement.Integer(column++);
        row.resendUnconfirmed = statement.Integer(column++) != 0;
        row.heldUntilMs = statement.Integer(column++);
        rows.push_back(std::move(row));
    }
    return rows;
}

// ReadKey() takes the columns by position: the ids, the fingerprint, the creation time.
constexpr const char* kFindKey =
    "SELECT ids, fingerprint, created_ms FROM idempotency_keys WHERE key = ?";

std::optional<KeptKey> ReadKey(Statement& find, const std::string& key) {
    find.Bind(1, key);
    if (!find.Step()) {
        return std::nullopt;
    }
    // Marked as repeated from the start, which suits FindKey() as it is; Add() first lets
    // AnswerToKept() compare the fingerprint and the window. The columns are copied before the
    // reset, since their values are gone after it.
    KeptKey kept{Queued{SplitIds(find.Text(0)), true, false}, find.Text(1), find.Integer(2)};
    find.Reset();
    return kept;
}

// Holds stop after this many rows in one claim, so that one commit stays short.
constexpr std::size_t kMaxHoldsPerClaim = 256;
// Measured on the time passed to Add(). Writer::lastKeyPruneMs starts at 0 and is not stored, so
// the first Add() after a start prunes as well.
constexpr std::int64_t kKeyPruneEveryMs = 3600 * 1000LL;

// Pages freed by pruning are given back by Compact(): a file made without
// it is rebuilt once, so that it can.
void UseIncrementalVacuum(Connection& connection) {
    // SQLite answers 2 for incremental mode. Only then can the incremental_vacuum in Compact()
    // give pages back.
    Statement mode = connection.Prepare("PRAGMA auto_vacuum");
    const bool incremental = mode.Step() && mode.Integer(0) == 2;
    mode.Reset();
    if (incremental) {
        return;
    }
    // Enough by itself for a file without tables. Once a table exists, SQLite changes the mode
    // only with a full VACUUM, which cannot run inside a transaction: hence the constructor calls
    // this before PrepareSchema(), and a new file is spared the rebuild.
    connection.Execute("PRAGMA auto_vacuum = INCREMENTAL;");
    Statement tables = connection.Prepare("SELECT 1 FROM sqlite_master LIMIT 1");
    const bool made = tables.Step();
    tables.Reset();
    if (made) {
        connection.Execute("VACUUM;");
    }
}

// Rows are made in the order of their ids: the last id made before
// `beforeMs`, by halving the id range (a step of the clock may blur it: a
// statement bounded by it checks created_ms again). `range` gives the
// smallest and largest id, `madeFrom` the creation time of the first row
// at or after an id.
std::int64_t LastIdMadeBefore(Statement& range, Statement& madeFrom, std::int64_t beforeMs) {
    // An empty table gives one row of two NULLs, which leaves the range 0 to -1: the loop does not
    // run and the answer is -1, below any id.
    std::int64_t low = 0;
    std::int64_t high = -1;
    if (range.Step()) {
        low = range.OptionalInteger(0).value_or(0);
        high = range.OptionalInteger(1).value_or(-1);
        range.Reset();
    }
    std::int64_t last = low - 1;
    // Ids 10 to 13 made at 100, 200, 300 and 400, with beforeMs 250: the middle 11 was made at
    // 200, so last is 11 and low 12; the middle 12 was made at 300, so high is 11 and the loop
    // ends with 11. When no row is old enough the answer stays one below the smallest id, here 9.
    while (low <= high) {
        const std::int64_t middle = low + (high - low) / 2;
        // Assumed not older, so that a middle with no row at or after it sends the search down to
        // the smaller ids.
        std::int64_t made = beforeMs;
        if (madeFrom.Bind(1, middle).Step()) {
            made = madeFrom.Integer(0);
            madeFrom.Reset();
        }
        if (made < beforeMs) {
            last = middle;
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return last;
}

constexpr const char* kIdRange = "SELECT MIN(id), MAX(id) FROM deliveries";
// Pruning leaves gaps in the ids, so the next row made answers for an id that has none. The result
// of the search may therefore be an id without a row, which does no harm as it serves only as a
// bound.
constexpr const char* kFirstMadeFrom =
    "SELECT created_ms FROM deliveries WHERE id >= ? ORDER BY id LIMIT 1";

void FillRecipientKeys(Connection& connection) {
    std::vector<std::string> recipients;
    {
        // Each distinct recipient is read once, and the read ends with this block, before the
        // updates below change the table it walks.
        Statement distinct = connection.Prepare("SELECT DISTINCT recipient FROM deliveries");
        while (distinct.Step()) {
            recipients.push_back(distinct.Text(0));
        }
    }
    Statement fill =
        connection.Prepare("UPDATE deliveries SET recipient_key = ?1 WHERE recipient = ?2");
    for (const std::string& recipient : recipients) {
        // The key comes from a C++ function that plain SQL cannot call, so each one is worked out
        // here and written to all rows of that recipient at once.
        fill.Bind(1, messaging::RecipientKey(recipient)).Bind(2, recipient).Run();
    }
}

// Everything is one transaction, so a failure midway leaves the file as it was. The order matters:
// the tables, then the missing columns, then the indexes that name those columns, and last the
// counts and the charges, which are filled from the rows present.
void PrepareSchema(Connection& connection) {
    Transaction transaction(connection);
    connection.Execute(kSchema);
    bool keysAdded = false;
    for (const auto& [table, name, type] : kAddedColumns) {
        bool present = false;
        Statement info = connection.Prepare(std::string("PRAGMA table_info(") + table + ")");
        while (info.Step()) {
            // Column 1 of table_info is the column's name.
            present = present || info.Text(1) == name;
        }
        if (!present) {
            connection.Execute(
                (std::string("ALTER TABLE ") + table + " ADD COLUMN " + name + " " + type).c_str());
            keysAdded = keysAdded || std::string(name) == "recipient_key";
        }
    }
    // Filled before kIndexes runs, so the index on recipient_key is built once over the final
    // values instead of being updated row by row.
    if (keysAdded) {
        FillRecipientKeys(connection);
    }
    bool counted = false;
    {
        Statement exists = connection.Prepare(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'state_counts'");
        counted = exists.Step();
        exists.Reset();
    }
    // Must be asked before kIndexes, which creates the table: after it the answer would be yes for
    // every file, and the sends of the last day would not be carried over.
    const bool hadCharges = [&] {
        Statement exists = connection.Prepare(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'charges'");
        const bool found = exists.Step();
        exists.Reset();
        return found;
    }();
    connection.Execute(kIndexes);
    if (!counted) {
        connection.Execute(kCounts);
    }
    if (!hadCharges) {
        // A file of an earlier version: its accepted sends of the last day
        // count under the cap (one per SMS: merged rows share its id).
        const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
        // Three rows accepted as one merged SMS share a gateway id and give one charge, under the
        // smallest of their ids. Its bucket flag is 0, as no token is known to have been taken for
        // it, so GiveBackCharge() would return none. A new file has no rows, and nothing is
        // inserted.
        connection
            .Prepare(
                "INSERT OR IGNORE INTO charges (delivery, at_ms, bucket) "
                "SELECT MIN(id), MIN(accepted_ms), 0 FROM deliveries "
                "WHERE accepted_ms > ? GROUP BY gateway_id")
            .Bind(1, nowMs - kCapWindowMs)
            .Run();
    }
    transaction.Commit();
}

}  // namespace

// The writer's connection and statements: used only by the job running in
// the shared commit.
struct SqliteQueue::Writer {
    // Preparing checks each statement against the schema, and an INDEXED BY fails when its index
    // is missing, so the file must have been through PrepareSchema() first. Statements are
    // prepared once and bound anew at each use.
    explicit Writer(const std::string& path)
        : connection(path, kThrower),
          insert(connection.Prepare(
              "INSERT INTO deliveries (recipient, text, summary, route, state, created_ms, "
              "expires_ms, due_ms, fallback, fallback_after_ms, fallback_of, resend_unconfirmed, "
              "held_until_ms, recipient_key) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
          linkFallback(connection.Prepare("UPDATE deliveries SET fallback_id = ? WHERE id = ?")),
          // One row per key: a key queued again (a reminder after its
          // window) takes the new request's place.
          keepKey(
              connection.Prepare("INSERT INTO idempotency_keys (key, created_ms, ids, fingerprint) "
                                 "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (key) DO UPDATE SET "
                                 "created_ms = excluded.created_ms, ids = excluded.ids, "
                                 "fingerprint = excluded.fingerprint")),
          findKey(connection.Prepare(kFindKey)),
          pruneKeys(connection.Prepare("DELETE FROM idempotency_keys WHERE created_ms < ?")),
          firstDue(connection.Prepare(
              Select("INDEXED BY deliveries_waiting WHERE state IN ('queued', 'held') "
                     "AND due_ms <= ?1 AND expires_ms > ?1 ORDER BY due_ms, id LIMIT 1"))),
          group(connection.Prepare(
              Select("INDEXED BY deliveries_held WHERE recipient = ?1 AND state = 'held' "
                     "AND route = ?2 AND id != ?3 AND expires_ms > ?4 AND held_until_ms <= ?4 "
                     "ORDER BY id"))),
          claim(connection.Prepare(
              "UPDATE deliveries SET state = 'sending', claimed_by = ?1, claimed_until_ms = ?2, "
              "merged_into = ?3, started = ?5 WHERE id = ?4")),
          start(connection.Prepare("UPDATE deliveries SET started = 1 WHERE id = ?1 AND "
                                   "state = 'sending' AND claimed_by = ?2 AND started = 0")),
          reserved(
              connection.Prepare(Select("WHERE state = 'sending' AND started = 0 ORDER BY id"))),
          hold(connection.Prepare(
              "UPDATE deliveries SET state = 'held', due_ms = ?1 WHERE id = ?2")),
          bucket(connection.Prepare(
              "SELECT tokens, updated_ms FROM buckets WHERE route = ? AND recipient = ?")),
          keepBucket(connection.Prepare(
              "INSERT INTO buckets (route, recipient, tokens, updated_ms) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT (route, recipient) DO UPDATE SET tokens = ?3, updated_ms = ?4")),
          charge(connection.Prepare(
              "INSERT OR REPLACE INTO charges (delivery, at_ms, bucket) VALUES (?, ?, ?)")),
          charged(connection.Prepare(
              "SELECT c.bucket, d.route, d.recipient FROM charges c JOIN deliveries d "
              "ON d.id = c.delivery WHERE c.delivery = ?")),
          uncharge(connection.Prepare("DELETE FROM charges WHERE delivery = ?")),
          capTimes(connection.Prepare("SELECT at_ms FROM charges WHERE at_ms > ? ORDER BY at_ms")),
          pruneCharges(connection.Prepare("DELETE FROM charges WHERE at_ms <= ?")),
          recordSend(connection.Prepare(
              // A row merged into an SMS that did not go out waits held for
              // the row it was merged into, and goes with it again.
              "UPDATE deliveries SET "
              "state = CASE WHEN ?1 = 'queued' AND merged_into != 0 THEN 'held' ELSE ?1 END, "
              // A merged row is not asked for a report: the row it went with is.
              "due_ms = CASE WHEN ?1 = 'accepted' AND merged_into != 0 THEN 9000000000000000 "
              "ELSE ?2 END, "
              "tries = CASE WHEN ?1 = 'accepted' THEN 0 ELSE tries + ?3 END, "
              "gateway_id = CASE WHEN ?4 = '' THEN gateway_id ELSE ?4 END, "
              "accepted_ms = CASE WHEN ?1 = 'accepted' THEN ?5 ELSE accepted_ms END, "
              "merged_into = CASE WHEN ?1 IN ('accepted', 'unknown') THEN merged_into ELSE 0 END, "
              "claimed_by = '', claimed_until_ms = 0 "
              "WHERE id = ?6 AND state = 'sending' AND claimed_by = ?7")),
          recordReport(connection.Prepare(
              "UPDATE deliveries SET state = ?1, due_ms = ?2, tries = tries + 1, "
              "report = CASE WHEN ?3 = '' THEN report ELSE ?3 END "
              "WHERE id = ?4 AND state = 'accepted'")),
          mergedAttempts(
              connection.Prepare("INSERT INTO attempts (delivery, at_ms, kind, code, error) "
                                 "SELECT id, ?2, 'report', ?3, ?4 FROM deliveries "
                                 "WHERE merged_into = ?1 AND state = 'accepted'")),
          mergedReport(connection.Prepare("UPDATE deliveries SET state = ?2, report = ?3 "
                                          "WHERE merged_into = ?1 AND state = 'accepted'")),
          reportsDue(connection.Prepare(
              Select("INDEXED BY deliveries_reports WHERE state = 'accepted' AND due_ms <= ? "
                     "AND merged_into = 0 ORDER BY due_ms, id LIMIT ?"))),
          lease(connection.Prepare("UPDATE deliveries SET due_ms = ? WHERE id = ?")),
          setState(connection.Prepare(
              "UPDATE deliveries SET state = ?, claimed_by = '', claimed_until_ms = 0 "
              "WHERE id = ?")),
          attempt(connection.Prepare(
              "INSERT INTO attempts (delivery, at_ms, kind, code, error) VALUES (?, ?, ?, ?, ?)")),
          expired(connection.Prepare(
              Select("INDEXED BY deliveries_expiring WHERE state IN ('queued', 'held') "
                     "AND expires_ms <= ?"))),
          sending(
              connection.Prepare(Select("WHERE state = 'sending' AND started != 0 ORDER BY id"))),
          fallbackSource(connection.Prepare(
              Select("WHERE id = ? AND fallback != '' AND fallback_id = 0 AND fallback_of = 0"))),
          mergedIds(connection.Prepare("SELECT id FROM deliveries WHERE merged_into = ?")),
          // The same terms as the index deliveries_fallback_open, so that it is used.
          fallbacksMissing(connection.Prepare(
              Select("WHERE fallback != '' AND fallback_id = 0 AND fallback_of = 0 "
                     "AND state IN ('accepted', 'not_delivered', 'unknown', 'refused') "
                     "AND (state != 'accepted' OR accepted_ms + fallback_after_ms <= ?1) "
                     "ORDER BY id LIMIT 256"))),
          // Due at their creation: the claim's order (due, id) is then the queue's.
          waitingNow(connection.Prepare(
              "UPDATE deliveries SET due_ms = created_ms WHERE state = 'queued' AND tries > 0 "
              "AND due_ms > ?")),
          heldNow(connection.Prepare(
              "UPDATE deliveries SET due_ms = ?1 WHERE state = 'held' AND due_ms > ?1 "
              "AND held_until_ms <= ?1")),
          // Rows are made in the order of their ids: the first one made at
          // or after a time bounds the walk of each state's index.
          firstMadeFrom(connection.Prepare(kFirstMadeFrom)),
          idRange(connection.Prepare(kIdRange)),
          prunable(connection.Prepare(
              "SELECT id FROM deliveries INDEXED BY deliveries_by_state "
              "WHERE state = ?1 AND id <= ?2 AND created_ms < ?3 ORDER BY id LIMIT ?4")),
          pruneAttempts(connection.Prepare("DELETE FROM attempts WHERE delivery = ?")),
          pruneCharge(connection.Prepare("DELETE FROM charges WHERE delivery = ?")),
          pruneRow(connection.Prepare("DELETE FROM deliveries WHERE id = ?")),
          findRow(connection.Prepare(Select("WHERE id = ?"))),
          cancel(connection.Prepare("UPDATE deliveries SET state = 'cancelled' WHERE id = ?1 "
                                    "AND state IN ('queued', 'held')")),
          linkResend(connection.Prepare(
              "UPDATE deliveries SET resent_as = CASE WHEN id = ?1 THEN ?2 ELSE resent_as END, "
              "resend_of = CASE WHEN id = ?2 THEN ?1 ELSE resend_of END WHERE id IN (?1, ?2)")) {}

    std::int64_t InsertRow(const std::string& recipient, const NewMessage& message,
                           std::int64_t nowMs) {
        // Held for quiet hours, it waits and its life starts when they end.
        const bool held = message.heldUntilMs != 0;
        // A message queued at 23:00, held until 07:00 and expiring after one hour is due at 07:00
        // and expires at 08:00. Its creation time stays 23:00.
        const std::int64_t dueMs = held ? message.heldUntilMs : nowMs;
        // A second try without a fallback goes to the same recipient.
        const std::string& fallback =
            message.resendUnconfirmed && message.fallback.empty() ? recipient : message.fallback;
        insert.Bind(1, recipient)
            .Bind(2, message.text)
            .Bind(3, message.summary)
            .Bind(4, message.route)
            .Bind(5, held ? "held" : "queued")
            .Bind(6, nowMs)
            .Bind(7, dueMs + message.expiresInMs)
            .Bind(8, dueMs)
            .Bind(9, fallback)
            .Bind(10, message.fallbackAfterMs)
            .Bind(11, message.fallbackOf)
            .Bind(12, std::int64_t{message.resendUnconfirmed ? 1 : 0})
            .Bind(13, message.heldUntilMs)
            .Bind(14, messaging::RecipientKey(recipient))
            .Run();
        // Read before AddAttempt(), whose insert into attempts would replace it. The counting
        // trigger does not disturb it: SQLite restores the value when a trigger ends.
        const std::int64_t id = connection.LastInsertId();
        if (held) {
            AddAttempt(id, Attempt{nowMs, "hold", 0, message.holdWhy});
        }
        return id;
    }

    // Queues the fallback of row `id` when it has a fallback recipient and
    // none was queued yet; appended to `made`.
    void QueueFallback(std::int64_t id, std::int64_t nowMs, std::vector<FallbackQueued>& made) {
        // The statement's conditions are the guard: a row without a fallback recipient, one whose
        // fallback was queued already, and one that is itself a fallback are not found. So callers
        // may ask again for the same row, and fallbacks do not chain.
        std::vector<Delivery> rows = ReadRows(fallbackSource.Bind(1, id));
        if (rows.empty()) {
            return;
        }
        const Delivery& row = rows.front();
        NewMessage message;
        // With a second try, the text "DiskFull db1" goes out as "2nd try: DiskFull db1".
        message.text = row.resendUnconfirmed ? kSecondTryMark + row.text : row.text;
        message.summary = row.summary;
        message.route = row.route;
        // The fallback gets a full life of its own, counted from now, since the row it replaces
        // may be near its expiry or past it.
        message.expiresInMs = kFallbackExpiresInMs;
        message.fallbackOf = row.id;
        const std::int64_t fallbackId = InsertRow(row.fallback, message, nowMs);
        // Closes the guard above: from here on fallbackSource and fallbacksMissing no longer find
        // the row. In the same commit as the insert, so no crash can leave a fallback that would
        // be queued again.
        linkFallback.Bind(1, fallbackId).Bind(2, row.id).Run();
        made.push_back(FallbackQueued{row.id, fallbackId, row.fallback});
    }

    void AddAttempt(std::int64_t id, const Attempt& a) {
        attempt.Bind(1, id)
            .Bind(2, a.atMs)
            .Bind(3, a.kind)
            .Bind(4, static_cast<std::int64_t>(a.code))
            .Bind(5, a.error)
            .Run();
    }
    // The rows changed by the last insert, update or delete, without those its triggers changed.
    // Ask right after the statement in question: an AddAttempt() in between would make it 1.
    int Changes() const { return sqlite3_changes(connection.Handle()); }

    // Declared before the statements because members are made in this order and destroyed in
    // reverse: each statement needs the connection open when it is prepared and when it is
    // finalized.
    Connection connection;
    Statement insert, linkFallback, keepKey, findKey, pruneKeys, firstDue, group, claim, start,
        reserved, hold, bucket, keepBucket, charge, charged, uncharge, capTimes, pruneCharges,
        recordSend, recordReport, mergedAttempts, mergedReport, reportsDue, lease, setState,
        attempt, expired, sending, fallbackSource, mergedIds, fallbacksMissing, waitingNow, heldNow,
        firstMadeFrom, idRange, prunable, pruneAttempts, pruneCharge, pruneRow, findRow, cancel,
        linkResend;
    // Both prune times live in memory only and start at 0, so the first call after a start prunes.
    std::int64_t lastKeyPruneMs = 0;
    std::int64_t lastChargePruneMs = 0;
};

// The readers' connection: never waits for the writer (WAL).
struct SqliteQueue::Reader {
    // Being a connection of its own, it sees what was last committed and nothing of a transaction
    // the writer has open. Decisions that lead to a write therefore read through the Writer
    // instead, as Act() does.
    explicit Reader(const std::string& path)
        : connection(path, kThrower),
          find(connection.Prepare(Select("WHERE id = ?"))),
          attempts(connection.Prepare(
              "SELECT at_ms, kind, code, error FROM attempts WHERE delivery = ? ORDER BY rowid")),
          findKey(connection.Prepare(kFindKey)),
          // ?4: the last id made before ?5 (the rows made since ?5 follow it).
          listAll(connection.Prepare(
              Select("WHERE id > ?4 AND created_ms >= ?5 ORDER BY id DESC LIMIT ?1"))),
          listState(connection.Prepare(Select("WHERE state = ?2 AND id > ?4 AND created_ms >= ?5 "
                                              "ORDER BY id DESC LIMIT ?1"))),
          listRecipient(
              connection.Prepare(Select("WHERE recipient_key = ?3 AND id > ?4 AND created_ms >= ?5 "
                                        "ORDER BY id DESC LIMIT ?1"))),
          listBoth(connection.Prepare(
              Select("INDEXED BY deliveries_by_recipient_key WHERE recipient_key = ?3 "
                     "AND state = ?2 AND id > ?4 AND created_ms >= ?5 ORDER BY id DESC LIMIT ?1"))),
          idRange(connection.Prepare(kIdRange)),
          firstMadeFrom(connection.Prepare(kFirstMadeFrom)),
          counts(connection.Prepare("SELECT state, n FROM state_counts")),
          // Ids grow with the time a row is made: the first of each state
          // not sent yet is its oldest. A row held for quiet hours waits
          // from their end: the held ones (few, by their index) are each looked at.
          oldest(connection.Prepare(
              "SELECT MIN(created_ms) FROM ("
              "SELECT created_ms FROM (SELECT created_ms FROM deliveries WHERE state = 'queued' "
              "ORDER BY id LIMIT 1) UNION ALL "
              "SELECT MIN(MAX(created_ms, held_until_ms)) FROM deliveries "
              "INDEXED BY deliveries_by_state WHERE state = 'held' UNION ALL "
              "SELECT created_ms FROM (SELECT created_ms FROM deliveries WHERE state = 'sending' "
              "ORDER BY id LIMIT 1))")),
          nextDue(connection.Prepare("SELECT due_ms FROM deliveries INDEXED BY deliveries_waiting "
                                     "WHERE state IN ('queued', 'held') ORDER BY due_ms LIMIT 1")),
          buckets(connection.Prepare("SELECT route, recipient, tokens, updated_ms FROM buckets")),
          heldGroups(connection.Prepare(
              "SELECT route, recipient, COUNT(*), MIN(due_ms) FROM deliveries "
              "INDEXED BY deliveries_held WHERE state = 'held' GROUP BY route, recipient")) {}

    // Held for the whole of a read: a prepared statement keeps its bindings and its place in the
    // result, so two threads using one would mix them up.
    std::mutex mutex;
    Connection connection;
    Statement find, attempts, findKey, listAll, listState, listRecipient, listBoth, idRange,
        firstMadeFrom, counts, oldest, nextDue, buckets, heldGroups;
};

// One waiting write. It lives on the stack of the thread inside Write(), and jobs_ holds a pointer
// to it, which stays good because Write() does not return before `done`. The committing thread
// sets `failure` first and `done` afterwards under jobsMutex_, so the owner that sees `done` also
// sees the failure.
struct SqliteQueue::Job {
    const std::function<void(Writer&)>* work = nullptr;
    bool wakes = false;
    bool done = false;
    std::exception_ptr failure;
};

SqliteQueue::SqliteQueue(const std::string& path, FloodRules rules) : rules_(std::move(rules)) {
    {
        // A connection for the setup alone, closed at the end of the block, before the writer and
        // the reader open the file and prepare their statements against the finished schema.
        Connection setup(path, kThrower);
        UseIncrementalVacuum(setup);
        // The mode is stored in the file, so the connections opened below have it without asking.
        // The other settings belong to one connection each and are set on both.
        setup.Execute("PRAGMA journal_mode = WAL;");
        PrepareSchema(setup);
    }
    writer_ = std::make_unique<Writer>(path);
    // With FULL, each commit in WAL mode is synced to disk before it returns, so an answered
    // request or a recorded outcome outlasts a power loss. Write() shares one such sync among the
    // writes waiting together.
    writer_->connection.Execute(
        "PRAGMA synchronous = FULL; PRAGMA foreign_keys = OFF; PRAGMA busy_timeout = 5000; "
        // A savepoint's and a trigger's journals stay in memory, not in temporary files.
        "PRAGMA temp_store = MEMORY; PRAGMA journal_size_limit = 16777216;");
    reader_ = std::make_unique<Reader>(path);
    reader_->connection.Execute(
        "PRAGMA busy_timeout = 5000; PRAGMA journal_size_limit = 16777216;");
}

// Defined here, where Writer and Reader are complete: the pointers that own them cannot destroy
// them in a file that sees only their names.
SqliteQueue::~SqliteQueue() = default;

// `work` runs exactly once, perhaps on another caller's thread, while its own caller waits, so it
// may refer to the caller's locals. It must not call Write() itself: it would wait for the commit
// it is part of. Returning means committed; when the work or the commit fails, a QueueError is
// thrown and nothing of the work is kept. `wakes` asks for a Wake() after the commit.
void SqliteQueue::Write(const std::function<void(Writer&)>& work, bool wakes) {
    // The first writer to find no commit running runs one for every write
    // waiting then; the others sleep until theirs is done.
    Job mine;
    mine.work = &work;
    mine.wakes = wakes;
    std::unique_lock<std::mutex> lock(jobsMutex_);
    jobs_.push_back(&mine);
    // A write that arrives during a commit is not part of it. When it wakes and is still not done,
    // either another waiting thread has begun the next commit and it sleeps again, or it runs that
    // commit itself.
    while (!mine.done) {
        if (committing_) {
            jobsDone_.wait(lock);
            continue;
        }
        committing_ = true;
        std::vector<Job*> batch;
        // Takes this thread's own job too: a job leaves the list only in a batch, and a batch is
        // marked done before committing_ is cleared, so one not done yet must still be listed
        // here.
        batch.swap(jobs_);
        // Unlocked so that others can line up for the next commit meanwhile; committing_ alone
        // keeps them away from writer_.
        lock.unlock();
        bool wake = false;
        bool committed = false;
        try {
            Connection& connection = writer_->connection;
            Transaction transaction(connection);
            for (Job* job : batch) {
                if (batch.size() == 1) {
                    // Alone: its failure is the transaction's.
                    (*job->work)(*writer_);
                    wake = job->wakes;
                    break;
                }
                // Each job gets a savepoint so that one failure does not undo the rest: of A, B
                // and C with B failing, A and C commit and only B's caller gets an error.
                connection.Execute("SAVEPOINT job");
                try {
                    (*job->work)(*writer_);
                    connection.Execute("RELEASE job");
                    wake = wake || job->wakes;
                } catch (const std::exception& failure) {
                    // Kept for the job's owner, which throws it on its own thread; the loop goes
                    // on with the next job.
                    job->failure = std::make_exception_ptr(QueueError(failure.what()));
                    // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE
                    // after it is needed as well.
                    connection.Execute("ROLLBACK TO job");
                    connection.Execute("RELEASE job");
                }
            }
            // When the commit itself fails, the jobs that ran well fail with it, while one that
            // had failed by itself keeps its own error.
            transaction.Commit();
            committed = true;
        } catch (const std::exception& failure) {
            for (Job* job : batch) {
                if (!job->failure) {
                    job->failure = std::make_exception_ptr(QueueError(failure.what()));
                }
            }
        }
        lock.lock();
        if (committed) {
            ++commits_;
        }
        for (Job* job : batch) {
            // Set for the whole batch before the lock is let go. Once it is, the other owners may
            // return and their jobs cease to exist, so the batch must not be touched after that.
            job->done = true;
        }
        committing_ = false;
        jobsDone_.notify_all();
        // Only after a commit that held: a sender woken sooner would find nothing new and go back
        // to sleep. Wake() takes workMutex_ while jobsMutex_ is held, so no code may take the two
        // in the other order.
        if (committed && wake) {
            Wake();
        }
    }
    if (mine.failure) {
        std::rethrow_exception(mine.failure);
    }
}

// Counts transactions, not writes: three writes that shared a commit raise it by one.
std::uint64_t SqliteQueue::Commits() {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    return commits_;
}

std::vector<Queued> SqliteQueue::Add(const std::vector<NewMessage>& batch, std::int64_t nowMs) {
    std::vector<Queued> answers;
    Write(
        [&](Writer& w) {
            answers.clear();
            answers.reserve(batch.size());
            if (nowMs - w.lastKeyPruneMs >= kKeyPruneEveryMs) {
                // Kept twice as long as promised, so that a clock step cannot cut it short.
                w.pruneKeys.Bind(1, nowMs - 2 * kKeyKeptMs).Run();
                w.lastKeyPruneMs = nowMs;
            }
            // The requests are handled one after another in the same transaction, so each sees the
            // keys kept by those before it: of two with the same key in one batch, the first
            // queues and the second is compared with it.
            for (const NewMessage& message : batch) {
                if (!message.key.empty()) {
                    const std::optional<KeptKey> kept = ReadKey(w.findKey, message.key);
                    // No answer means that the request is to be queued, either because the key is
                    // new or because AnswerToKept() lets the kept one be used again. In the second
                    // case keepKey below replaces the old ids, time and fingerprint.
                    std::optional<Queued> answer =
                        kept ? AnswerToKept(*kept, message, nowMs) : std::nullopt;
                    if (answer) {
                        answers.push_back(std::move(*answer));
                        continue;
                    }
                }
                Queued queued;
                for (const std::string& recipient : message.recipients) {
                    queued.ids.push_back(w.InsertRow(recipient, message, nowMs));
                }
                // The link runs both ways: InsertRow() stored fallback_of in the new rows, and
                // here the row they stand in for gets the first new id. With its fallback_id set,
                // QueueFallback() makes no second one.
                if (message.fallbackOf != 0 && !queued.ids.empty()) {
                    w.linkFallback.Bind(1, queued.ids.front()).Bind(2, message.fallbackOf).Run();
                }
                if (!message.key.empty()) {
                    // In the same commit as the rows. Were the key kept later, a crash in between
                    // would let the client's retry queue everything twice.
                    w.keepKey.Bind(1, message.key)
                        .Bind(2, nowMs)
                        .Bind(3, JoinIds(queued.ids))
                        .Bind(4, message.fingerprint)
                        .Run();
                }
                answers.push_back(std::move(queued));
            }
        },
        true);
    return answers;
}

std::optional<Queued> SqliteQueue::FindKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(reader_->mutex);
    const std::optional<KeptKey> kept = ReadKey(reader_->findKey, key);
    // Neither a window nor a fingerprint is looked at here: a kept key is answered as a repeat of
    // the request that queued it.
    return kept ? std::optional<Queued>(kept->answer) : std::nullopt;
}

// Takes the row due first, asks flood control about its route and recipient, and either claims it
// with what can be merged, or holds it and looks at the next one. Must run inside a Write() job,
// so that the limits read, the tokens taken and the rows claimed are one commit and no two senders
// spend the same token. `started` is false for a claim reserved ahead of its exchange.
Claim SqliteQueue::ClaimIn(Writer& w, const ClaimRequest& request, bool started) {
    const std::int64_t now = request.nowMs;
    Claim claim;
    const FloodLimits limits = rules_.limitsNow ? rules_.limitsNow() : rules_.limits;
    const std::size_t dailyCap = limits.dailyCap;
    // What the cap no longer counts goes, cap or not.
    if (now - w.lastChargePruneMs >= 60000) {
        // The bound is the one capTimes counts from, so only charges outside the window go. Done
        // at most once a minute, as it only saves space.
        w.pruneCharges.Bind(1, now - kCapWindowMs).Run();
        w.lastChargePruneMs = now;
    }
    std::size_t looked = 0;
    for (;;) {
        // Asked afresh on each round. The loop moves on because the rows just held are now due at
        // verdict.notBeforeMs, which has to be later than `now`; otherwise the same row would be
        // found again.
        std::vector<Delivery> first = ReadRows(w.firstDue.Bind(1, now));
        if (first.empty()) {
            // No rows, but claim.holds may still list rows held on the rounds before.
            return claim;
        }
        const std::string route = first.front().route;
        const std::string recipient = first.front().recipient;
        const std::optional<Rate> rate =
            rules_.rateOf ? rules_.rateOf(route) : std::optional<Rate>();
        // Stays empty both for a route without a rate and for a pair that has no bucket stored
        // yet.
        std::optional<Bucket> stored;
        if (rate) {
            w.bucket.Bind(1, route).Bind(2, recipient);
            if (w.bucket.Step()) {
                stored = Bucket{w.bucket.Real(0), w.bucket.Integer(1)};
                w.bucket.Reset();
            }
        }
        // Empty when there is no daily cap. Otherwise worked out from the times of the charges in
        // the window, one for each SMS, so a merged SMS counts once however many rows it carries.
        std::optional<std::int64_t> capFree;
        if (dailyCap != 0) {
            std::vector<std::int64_t> times;
            Statement& counted = w.capTimes.Bind(1, now - kCapWindowMs);
            while (counted.Step()) {
                times.push_back(counted.Integer(0));
            }
            capFree = CapFreeMs(times, dailyCap);
        }
        // Only a decision: nothing is stored by it, and the bucket it returns is written further
        // down when the send goes ahead. A row that is held takes neither a token nor a place
        // under the cap.
        const FloodVerdict verdict = Admit(rate, stored, dailyCap, capFree, now);
        // The message API's rows go each as its own text; the rows a route
        // holds for one recipient go with the next one that may go, merged.
        std::vector<Delivery> rows = std::move(first);
        if (!route.empty()) {
            std::vector<Delivery> held = ReadRows(
                w.group.Bind(1, recipient).Bind(2, route).Bind(3, rows.front().id).Bind(4, now));
            if (!verdict.send) {
                // Those held before and due with it wait as long.
                held.erase(std::remove_if(held.begin(), held.end(),
                                          [&](const Delivery& row) { return row.dueMs > now; }),
                           held.end());
            }
            std::move(held.begin(), held.end(), std::back_inserter(rows));
            // Oldest first, so the row that leads the SMS may be another than the one found due:
            // with 12 due and 9 and 15 held, the order is 9, 12, 15.
            std::sort(rows.begin(), rows.end(),
                      [](const Delivery& a, const Delivery& b) { return a.id < b.id; });
        }
        if (!verdict.send) {
            for (const Delivery& row : rows) {
                w.hold.Bind(1, verdict.notBeforeMs).Bind(2, row.id).Run();
                // A row that was held before only gets its new time. Without this test, one that
                // waits through many looks would collect an attempt and a reported hold at each.
                if (row.state == State::kQueued) {
                    w.AddAttempt(row.id, Attempt{now, "hold", 0, verdict.why});
                    claim.holds.push_back(
                        Hold{row.id, row.recipient, verdict.notBeforeMs, verdict.why});
                }
            }
            // Counts every row updated, also those held before. 200 rows on one round and 60 on
            // the next make 260, over the bound of 256, so the claim stops there and the caller is
            // told to ask again after this commit.
            looked += rows.size();
            if (looked >= kMaxHoldsPerClaim) {
                claim.more = true;
                return claim;
            }
            continue;
        }
        if (rate) {
            w.keepBucket.Bind(1, route)
                .Bind(2, recipient)
                .Bind(3, verdict.bucket.tokens)
                .Bind(4, verdict.bucket.updatedMs)
                .Run();
        }
        // The SMS is known by its oldest row: the charge is stored under this id and the others
        // name it in merged_into. With 9, 12 and 15 the charge is that of 9, and 12 and 15 are
        // merged into 9.
        const std::int64_t headId = rows.front().id;
        // The flag records whether a token was taken along with the place under the cap, so that
        // GiveBackCharge() returns just what was spent, even if the route's rate has been changed
        // since.
        w.charge.Bind(1, headId).Bind(2, now).Bind(3, std::int64_t{rate ? 1 : 0}).Run();
        std::vector<FloodMessage> messages;
        for (Delivery& row : rows) {
            // Noted before the state is overwritten below. The fields are then set as the
            // statement stores them, so the claimant gets the rows as they will be after the
            // commit.
            claim.before.push_back(row.state);
            row.mergedInto = row.id == headId ? 0 : headId;
            row.state = State::kSending;
            row.claimedBy = request.claimant;
            row.claimedUntilMs = now + request.leaseMs;
            w.claim.Bind(1, row.claimedBy)
                .Bind(2, row.claimedUntilMs)
                .Bind(3, row.mergedInto)
                .Bind(4, row.id)
                .Bind(5, std::int64_t{started ? 1 : 0})
                .Run();
            messages.push_back(FloodMessage{row.text, row.summary});
        }
        // A single row without a part limit keeps its text untouched. With a limit set, a single
        // row goes through Merge() as well.
        if (rows.size() == 1 && limits.maxParts == 0) {
            claim.text = rows.front().text;
        } else {
            MergedText merged = Merge(messages, limits.maxParts);
            claim.text = std::move(merged.text);
            claim.cut = merged.cut;
        }
        claim.rows = std::move(rows);
        return claim;
    }
}

Claim SqliteQueue::ClaimSend(const ClaimRequest& request) {
    Claim claim;
    Write(
        [&](Writer& w) {
            claim = ClaimIn(w, request);
            if (request.decided) {
                request.decided(claim);
            }
        },
        false);
    // Reached only when the commit held, since Write() throws otherwise, so a claim that was
    // undone is not counted.
    CountClaim(claim);
    return claim;
}

Recorded SqliteQueue::RecordSends(const std::string& claimant,
                                  const std::vector<SendRecord>& records,
                                  const std::optional<ClaimRequest>& next) {
    // A plain record is an Advance() that starts and reserves nothing, so the rules of recording
    // an outcome are in one place.
    SenderWrite write;
    write.records = records;
    write.next = next;
    return Advance(claimant, write);
}

Recorded SqliteQueue::Advance(const std::string& claimant, const SenderWrite& write) {
    Recorded recorded;
    Write(
        [&](Writer& w) {
            recorded = Recorded{};
            // Outcomes come first because a send that did not go out gives back its token and its
            // place under the cap, and the claims further down, in the same transaction, can
            // already use them.
            for (const SendRecord& record : write.records) {
                const Outcome& outcome = record.outcome;
                // Only an attempt of kind "send" raises the row's tries. An accepted row starts
                // again at 0, since from then on tries counts its report queries.
                const bool counts = outcome.attempt.kind == "send";
                w.recordSend.Bind(1, StateWord(outcome.state))
                    .Bind(2, outcome.dueMs)
                    .Bind(3, std::int64_t{counts ? 1 : 0})
                    .Bind(4, outcome.gatewayId)
                    .Bind(5, outcome.attempt.atMs)
                    .Bind(6, record.id)
                    .Bind(7, claimant)
                    .Run();
                // The statement asks for a row that is still sending under this claimant. When it
                // is not, its outcome was settled elsewhere, for instance by RecoverSending(), so
                // no attempt is added, no fallback queued and nothing given back.
                if (w.Changes() == 0) {
                    recorded.lost.push_back(record.id);
                    continue;
                }
                w.AddAttempt(record.id, outcome.attempt);
                if (outcome.state == State::kUnknown || outcome.state == State::kRefused) {
                    // No delivery can be confirmed: its fallback goes in this commit.
                    w.QueueFallback(record.id, outcome.attempt.atMs, recorded.fallbacks);
                }
                if (!GoneOut(outcome.state)) {
                    // Nothing went out: what the claim took of the limits is given back.
                    GiveBackCharge(w, record.id);
                }
            }
            for (const std::int64_t id : write.starting) {
                // From this commit on the row counts as perhaps sent: after a crash
                // RecoverSending() marks it unknown, while one not started is queued again. A row
                // that is no longer reserved by this claimant changes nothing and is reported, so
                // that its exchange does not begin.
                w.start.Bind(1, id).Bind(2, claimant).Run();
                if (w.Changes() == 0) {
                    recorded.notStarted.push_back(id);
                }
            }
            if (write.next) {
                recorded.next = ClaimIn(w, *write.next);
                if (write.next->decided) {
                    write.next->decided(recorded.next);
                }
            }
            // Decided after the claim sent at once, in the same transaction: it sees the tokens
            // that one took and cannot pick its rows, which are sending by now.
            if (write.reserve) {
                recorded.reserved = ClaimIn(w, *write.reserve, false);
                if (write.reserve->decided) {
                    write.reserve->decided(recorded.reserved);
                }
            }
        },
        false);
    // An empty claim adds nothing, so both can be counted without asking which were requested.
    CountClaim(recorded.next);
    CountClaim(recorded.reserved);
    return recorded;
}

void SqliteQueue::GiveBackCharge(Writer& w, std::int64_t id) {
    w.charged.Bind(1, id);
    // No charge is found for a row that was merged into another, since the charge is under the
    // leading row's id, nor for one already given back or pruned. So the call can be made for each
    // row of an SMS and returns its share once.
    if (!w.charged.Step()) {
        return;
    }
    const bool tookToken = w.charged.Integer(0) != 0;
    const std::string route = w.charged.Text(1);
    const std::string recipient = w.charged.Text(2);
    w.charged.Reset();
    // Frees the place under the daily cap, whether or not a token goes back as well.
    w.uncharge.Bind(1, id).Run();
    // A token goes back only if one was taken and the route still has a rate; the rules may have
    // changed between the claim and its outcome.
    const std::optional<Rate> rate =
        tookToken && rules_.rateOf ? rules_.rateOf(route) : std::optional<Rate>();
    if (!rate) {
        return;
    }
    w.bucket.Bind(1, route).Bind(2, recipient);
    if (w.bucket.Step()) {
        // GiveBack() gets the bucket as it is now, not as it was at the claim, so what other sends
        // took from it in between still counts.
        const Bucket back = GiveBack(Bucket{w.bucket.Real(0), w.bucket.Integer(1)}, *rate);
        w.bucket.Reset();
        w.keepBucket.Bind(1, route)
            .Bind(2, recipient)
            .Bind(3, back.tokens)
            .Bind(4, back.updatedMs)
            .Run();
    }
}

std::vector<Delivery> SqliteQueue::ClaimReports(std::int64_t nowMs, std::int64_t leaseMs,
                                                std::size_t limit) {
    std::vector<Delivery> claimed;
    Write(
        [&](Writer& w) {
            claimed =
                ReadRows(w.reportsDue.Bind(1, nowMs).Bind(2, static_cast<std::int64_t>(limit)));
            for (Delivery& row : claimed) {
                // Read and moved in one transaction, so two readers cannot take the same row. With
                // nowMs 10,000 and a lease of 60,000 it is next due at 70,000: if the caller stops
                // before it records a report, the query simply comes round again then.
                row.dueMs = nowMs + leaseMs;
                w.lease.Bind(1, row.dueMs).Bind(2, row.id).Run();
            }
        },
        false);
    return claimed;
}

std::vector<FallbackQueued> SqliteQueue::RecordReports(const std::vector<ReportRecord>& reports) {
    std::vector<FallbackQueued> fallbacks;
    bool notDelivered = false;
    // Found out before the write, because Write() must be told beforehand whether to wake the
    // senders. Of the reports only "not delivered" can queue new rows, and a wake-up for a row
    // without a fallback costs a claim that finds nothing.
    for (const ReportRecord& report : reports) {
        notDelivered = notDelivered || report.outcome.state == State::kNotDelivered;
    }
    Write(
        [&](Writer& w) {
            fallbacks.clear();
            for (const auto& [id, outcome] : reports) {
                w.recordReport.Bind(1, StateWord(outcome.state))
                    .Bind(2, outcome.dueMs)
                    .Bind(3, outcome.report)
                    .Bind(4, id)
                    .Run();
                // Only an accepted row takes a report. One that came to a final state meanwhile
                // keeps it, and no attempt is added.
                if (w.Changes() == 0) {
                    continue;
                }
                w.AddAttempt(id, outcome.attempt);
                // While the report is still open, the merged rows are left as they are: they stay
                // accepted and wait for the final one.
                if (IsFinal(outcome.state)) {
                    // The rows merged into this SMS have its report.
                    w.mergedAttempts.Bind(1, id)
                        .Bind(2, outcome.attempt.atMs)
                        .Bind(3, static_cast<std::int64_t>(outcome.attempt.code))
                        .Bind(4, "the report of #" + std::to_string(id))
                        .Run();
                    // Has to follow the attempts: both statements look for merged rows still
                    // accepted, and after this one there are none left to find.
                    w.mergedReport.Bind(1, id)
                        .Bind(2, StateWord(outcome.state))
                        .Bind(3, outcome.report)
                        .Run();
                }
                if (outcome.state == State::kNotDelivered) {
                    // The report and the fallbacks it calls for are one commit.
                    std::vector<std::int64_t> ids{id};
                    // All ids are read before the first fallback is queued, since InsertRow() adds
                    // to the very table this statement walks. Each merged row may name a fallback
                    // of its own, so each is asked.
                    Statement& merged = w.mergedIds.Bind(1, id);
                    while (merged.Step()) {
                        ids.push_back(merged.Integer(0));
                    }
                    for (const std::int64_t row : ids) {
                        w.QueueFallback(row, outcome.attempt.atMs, fallbacks);
                    }
                }
            }
        },
        notDelivered);
    return fallbacks;
}

std::vector<FallbackQueued> SqliteQueue::AddMissingFallbacks(std::int64_t nowMs) {
    std::vector<FallbackQueued> fallbacks;
    Write(
        [&](Writer& w) {
            fallbacks.clear();
            // An accepted row qualifies once its time has passed: accepted at 1,000 with 600,000
            // to wait, it is found from 601,000 on. One call handles at most 256 rows; a row drops
            // out of the search when its fallback is linked, so the next call goes on with the
            // rest.
            for (const Delivery& row : ReadRows(w.fallbacksMissing.Bind(1, nowMs))) {
                w.QueueFallback(row.id, nowMs, fallbacks);
            }
        },
        false);
    // Called here and not through Write(), because only the finished work tells whether anything
    // was queued.
    if (!fallbacks.empty()) {
        Wake();
    }
    return fallbacks;
}

std::size_t SqliteQueue::SendWaitingNow(std::int64_t nowMs) {
    // Back-off shows as a queued row with tries above 0. Setting its due time to its creation puts
    // it ahead of younger rows in the claim's order by due time.
    return MakeDue([nowMs](Writer& w) { w.waitingNow.Bind(1, nowMs).Run(); });
}

std::size_t SqliteQueue::LookAgainAtHeld(std::int64_t nowMs) {
    return MakeDue([nowMs](Writer& w) { w.heldNow.Bind(1, nowMs).Run(); });
}

// `update` has to end with the statement to be counted, since Changes() knows only the last one.
// The senders are woken only when a row really became due.
std::size_t SqliteQueue::MakeDue(const std::function<void(Writer&)>& update) {
    std::size_t changed = 0;
    Write(
        [&](Writer& w) {
            update(w);
            changed = static_cast<std::size_t>(w.Changes());
        },
        false);
    if (changed != 0) {
        Wake();
    }
    return changed;
}

Pruned SqliteQueue::Prune(std::int64_t beforeMs, std::int64_t keysBeforeMs, std::size_t limit) {
    Pruned pruned;
    Write(
        [&](Writer& w) {
            pruned = Pruned{};
            // Only rows made before `beforeMs` (created_ms is checked again below).
            const std::int64_t last = LastIdMadeBefore(w.idRange, w.firstMadeFrom, beforeMs);
            std::vector<std::int64_t> ids;
            for (const State state : kAllStates) {
                if (state == State::kQueued || state == State::kHeld || state == State::kSending ||
                    ids.size() >= limit) {
                    continue;
                }
                Statement& prunable = w.prunable.Bind(1, StateWord(state))
                                          .Bind(2, last)
                                          .Bind(3, beforeMs)
                                          .Bind(4, static_cast<std::int64_t>(limit - ids.size()));
                // The ids are gathered first and deleted below, so no row is removed under a
                // running read. With a limit of 500 and 300 found in the states before, this one
                // may add 200.
                while (prunable.Step()) {
                    ids.push_back(prunable.Integer(0));
                }
            }
            for (const std::int64_t id : ids) {
                // Attempts and the charge are removed by hand, as the schema has no foreign keys
                // to do it. Deleting the row fires the trigger that lowers its state's count.
                w.pruneAttempts.Bind(1, id).Run();
                w.pruneCharge.Bind(1, id).Run();
                w.pruneRow.Bind(1, id).Run();
            }
            pruned.rows = ids.size();
            // Also true when the rows found are just as many as the limit; the next call then
            // finds nothing and ends the round.
            pruned.more = ids.size() >= limit;
            w.pruneKeys.Bind(1, keysBeforeMs).Run();
            pruned.keys = static_cast<std::size_t>(w.Changes());
        },
        false);
    return pruned;
}

// All the times move in one commit, so no claim can compare a shifted row with an unshifted
// bucket. With a step of 3,600,000 a row due at 10,000 becomes due at 3,610,000. A 0 in the
// accepted, claimed and held times means "none" and stays 0, as a shifted one would read as a real
// time.
void SqliteQueue::ShiftTimes(std::int64_t stepMs) {
    Write(
        [&](Writer& w) {
            w.connection
                .Prepare(
                    "UPDATE deliveries SET due_ms = due_ms + ?1, expires_ms = expires_ms + ?1, "
                    "created_ms = created_ms + ?1, "
                    "accepted_ms = CASE WHEN accepted_ms = 0 THEN 0 ELSE accepted_ms + ?1 END, "
                    "claimed_until_ms = "
                    "CASE WHEN claimed_until_ms = 0 THEN 0 ELSE claimed_until_ms + ?1 END, "
                    "held_until_ms = CASE WHEN held_until_ms = 0 THEN 0 ELSE held_until_ms + ?1 "
                    "END "
                    "WHERE state IN ('queued', 'held', 'sending', 'accepted')")
                .Bind(1, stepMs)
                .Run();
            for (const char* sql : {"UPDATE buckets SET updated_ms = updated_ms + ?",
                                    "UPDATE charges SET at_ms = at_ms + ?",
                                    "UPDATE idempotency_keys SET created_ms = created_ms + ?"}) {
                w.connection.Prepare(sql).Bind(1, stepMs).Run();
            }
        },
        false);
}

void SqliteQueue::Compact() {
    // 1,024 free pages (4 MiB) a commit, so that each stays short; at most
    // 256 MiB a call.
    for (int step = 0; step < 64; ++step) {
        bool more = false;
        // Each step is a Write() of its own, so a sender's record or claim gets its turn between
        // two steps instead of waiting for the whole call.
        Write(
            [&](Writer& w) {
                w.connection.Execute("PRAGMA incremental_vacuum(1024);");
                Statement free = w.connection.Prepare("PRAGMA freelist_count");
                more = free.Step() && free.Integer(0) > 0;
                free.Reset();
            },
            false);
        if (!more) {
            return;
        }
    }
}

std::vector<Delivery> SqliteQueue::Expire(std::int64_t nowMs) {
    std::vector<Delivery> rows;
    Write(
        [&](Writer& w) {
            // A row expiring exactly at nowMs is expired here, while firstDue asks for an expiry
            // after it, so at any one moment a waiting row is either sendable or expired. Both run
            // on the writer, so a claim and an expiry cannot take the same row.
            rows = ReadRows(w.expired.Bind(1, nowMs));
            for (const Delivery& row : rows) {
                w.setState.Bind(1, StateWord(State::kExpired)).Bind(2, row.id).Run();
                w.AddAttempt(row.id, Attempt{nowMs, "expire", 0, "past its expiry, never sent"});
            }
        },
        false);
    // Read before the updates, so the caller sees whether each row was queued or held.
    return rows;
}

// Must be called before any sender claims: rows of a living sender look the same as those left
// behind, and would be queued again or marked unknown under it.
std::vector<Delivery> SqliteQueue::RecoverSending(std::int64_t nowMs) {
    std::vector<Delivery> rows;
    Write(
        [&](Writer& w) {
            // Reserved ahead of an exchange that never started: nothing of
            // them went out, so they wait again as if never claimed.
            for (const Delivery& row : ReadRows(w.reserved)) {
                // Recorded as a send that did not go out, under the row's own claimant so that the
                // statement finds it. The due time is unchanged and 0 is added to tries; a row
                // merged into another becomes held and waits for it, as after any send that failed
                // before going out.
                w.recordSend.Bind(1, StateWord(State::kQueued))
                    .Bind(2, row.dueMs)
                    .Bind(3, std::int64_t{0})
                    .Bind(4, std::string())
                    .Bind(5, nowMs)
                    .Bind(6, row.id)
                    .Bind(7, row.claimedBy)
                    .Run();
                w.AddAttempt(row.id, Attempt{nowMs, "restart", 0,
                                             "the relay stopped before sending it: never sent"});
                // Nothing was sent, so the token and the place under the cap are free again. The
                // rows below keep theirs, as their SMS may have gone out.
                GiveBackCharge(w, row.id);
            }
            rows = ReadRows(w.sending);
            for (const Delivery& row : rows) {
                // Also clears the claimant, so an outcome recorded later under it is reported as
                // lost. Fallbacks are not queued here: AddMissingFallbacks() finds the unknown
                // rows that need one.
                w.setState.Bind(1, StateWord(State::kUnknown)).Bind(2, row.id).Run();
                w.AddAttempt(row.id,
                             Attempt{nowMs, "restart", 0,
                                     "the relay stopped while sending: it may have been sent"});
            }
        },
        false);
    return rows;
}

bool SqliteQueue::Heartbeat(const std::string& relay, std::int64_t nowMs, std::int64_t leaseMs) {
    std::lock_guard<std::mutex> lock(memberMutex_);
    if (!member_ || member_->name != relay) {
        // The single member is kept in memory only. Another name replaces it, with a new start
        // time and its claims counted from 0.
        member_ = Member{relay, nowMs, nowMs, nowMs + leaseMs, 0};
    } else {
        member_->heartbeatMs = nowMs;
        member_->leaseUntilMs = nowMs + leaseMs;
    }
    return true;
}

std::vector<Member> SqliteQueue::Members(std::int64_t) {
    std::lock_guard<std::mutex> lock(memberMutex_);
    return member_ ? std::vector<Member>{*member_} : std::vector<Member>{};
}

std::vector<Delivery> SqliteQueue::ReapLapsed(std::int64_t) {
    return {};
}

void SqliteQueue::CountClaim(const Claim& claim) {
    if (claim.Empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(memberMutex_);
    // Counts an SMS, not its rows: a claim of three merged rows adds one. Claims made before the
    // first Heartbeat() have no member to be counted for.
    if (member_) {
        ++member_->claims;
    }
}

std::optional<std::int64_t> SqliteQueue::NextDue() {
    std::lock_guard<std::mutex> lock(reader_->mutex);
    Statement& next = reader_->nextDue;
    std::optional<std::int64_t> due;
    if (next.Step()) {
        due = next.Integer(0);
        // Stopped at its first row, the statement would keep its read open: later reads on this
        // connection would go on seeing the old snapshot, and the log could not be fully
        // checkpointed.
        next.Reset();
    }
    return due;
}

std::optional<Delivery> SqliteQueue::Find(std::int64_t id) {
    std::lock_guard<std::mutex> lock(reader_->mutex);
    std::vector<Delivery> rows = ReadRows(reader_->find.Bind(1, id));
    if (rows.empty()) {
        return std::nullopt;
    }
    // Read in rowid order, which is the order they were written in, so attempts with the same time
    // keep their sequence.
    Statement& attempts = reader_->attempts.Bind(1, id);
    while (attempts.Step()) {
        rows.front().attempts.push_back(Attempt{attempts.Integer(0), attempts.Text(1),
                                                static_cast<std::int32_t>(attempts.Integer(2)),
                                                attempts.Text(3)});
    }
    return rows.front();
}

std::vector<Delivery> SqliteQueue::List(const ListFilter& filter) {
    std::lock_guard<std::mutex> lock(reader_->mutex);
    // One statement for each filter, so that each uses its index.
    Statement& list = filter.state
                          ? (filter.recipient.empty() ? reader_->listState : reader_->listBoth)
                          : (filter.recipient.empty() ? reader_->listAll : reader_->listRecipient);
    // The four statements number their parameters alike, so the same binds serve whichever was
    // chosen; the state and the recipient are bound only when the filter has them.
    list.Bind(1, static_cast<std::int64_t>(filter.limit));
    if (filter.state) {
        list.Bind(2, StateWord(*filter.state));
    }
    if (!filter.recipient.empty()) {
        // Goes through the same function as the stored key did in InsertRow(), so the two forms of
        // a number meet in the index.
        list.Bind(3, messaging::RecipientKey(filter.recipient));
    }
    // Bounds the walk from the newest row down: without it, a filter that matches few rows would
    // read on to the oldest one. With ids 10 to 13 made at 100 to 400 and sinceMs 250 the bound is
    // 11, and only 12 and 13 are looked at. The statement still checks created_ms, since a clock
    // step may have put times out of order.
    const std::int64_t before =
        filter.sinceMs == 0
            ? 0
            : LastIdMadeBefore(reader_->idRange, reader_->firstMadeFrom, filter.sinceMs);
    list.Bind(4, before).Bind(5, filter.sinceMs);
    return ReadRows(list);
}

Depth SqliteQueue::Measure() {
    std::lock_guard<std::mutex> lock(reader_->mutex);
    Depth depth;
    Statement& counts = reader_->counts;
    while (counts.Step()) {
        // A state no row has been in has no count stored and keeps its 0; a word that names no
        // state is passed over.
        if (const std::optional<State> state = StateFromWord(counts.Text(0))) {
            depth.byState[static_cast<int>(*state)] = counts.Integer(1);
        }
    }
    depth.pending = depth.Of(State::kQueued) + depth.Of(State::kHeld) + depth.Of(State::kSending);
    Statement& oldest = reader_->oldest;
    if (oldest.Step()) {
        // With nothing waiting the minimum is NULL, which becomes 0. When only some of the three
        // states have rows, MIN passes over the NULL of the held ones.
        depth.oldestPendingMs = oldest.OptionalInteger(0).value_or(0);
        oldest.Reset();
    }
    return depth;
}

// Reads the row, asks `whyNot` and acts within one write transaction on the writer's connection. A
// claim is a write too, so it comes wholly before or wholly after: a row cannot be claimed between
// the decision to cancel it and the cancelling.
Acted SqliteQueue::Act(std::int64_t id, std::optional<std::string> (*whyNot)(const Delivery&),
                       const std::function<void(Writer&, Acted&)>& act, bool wakes) {
    Acted acted;
    Write(
        [&](Writer& w) {
            acted = Acted{};
            std::vector<Delivery> rows = ReadRows(w.findRow.Bind(1, id));
            // The result stays kNoSuchRow, its default.
            if (rows.empty()) {
                return;
            }
            acted.row = std::move(rows.front());
            acted.before = acted.row.state;
            if (const std::optional<std::string> why = whyNot(acted.row)) {
                acted.result = Acted::Result::kRefused;
                acted.why = *why;
                return;
            }
            // Gets the row as it was and has to bring acted.row up to date itself, since it is not
            // read again. If it throws, Write() throws too and no result is returned.
            act(w, acted);
            acted.result = Acted::Result::kDone;
        },
        wakes);
    return acted;
}

Acted SqliteQueue::Cancel(std::int64_t id, std::int64_t nowMs) {
    return Act(
        id, WhyNotCancellable,
        [&](Writer& w, Acted& acted) {
            w.cancel.Bind(1, id).Run();
            w.AddAttempt(id, CancelAttempt(nowMs));
            // Senders are not woken for a cancel, as it adds no work; a row it took away is simply
            // not found by the next claim.
            acted.row.state = State::kCancelled;
        },
        false);
}

Acted SqliteQueue::Resend(std::int64_t id, std::int64_t nowMs) {
    return Act(
        id, WhyNotResendable,
        [&](Writer& w, Acted& acted) {
            acted.newId = w.InsertRow(acted.row.recipient, ResendMessage(acted.row), nowMs);
            // Sets both links in one statement: with 4 resent as 9, row 4 gets resent_as 9 and row
            // 9 gets resend_of 4, and the CASEs leave each row's other link alone. It comes after
            // the insert, which makes the new id.
            w.linkResend.Bind(1, id).Bind(2, acted.newId).Run();
            w.AddAttempt(id, ResendAttempt(nowMs, acted.newId));
            w.AddAttempt(acted.newId, ResentFromAttempt(nowMs, id));
            acted.row.resentAs = acted.newId;
        },
        true);
}

std::vector<BucketState> SqliteQueue::Buckets() {
    std::lock_guard<std::mutex> lock(reader_->mutex);
    BucketStates states;
    Statement& buckets = reader_->buckets;
    // The two reads need not match: a pair found in both is joined in BucketStates, and one found
    // only here or only among the held rows still gets its own state.
    while (buckets.Step()) {
        states.Kept(buckets.Text(0), buckets.Text(1), Bucket{buckets.Real(2), buckets.Integer(3)});
    }
    Statement& held = reader_->heldGroups;
    while (held.Step()) {
        states.Held(held.Text(0), held.Text(1), held.Integer(2), held.Integer(3));
    }
    return states.Sorted();
}

std::uint64_t SqliteQueue::WorkSeen() {
    std::lock_guard<std::mutex> lock(workMutex_);
    return work_;
}

void SqliteQueue::WaitForWork(std::uint64_t seen, std::int64_t atMostMs) {
    std::unique_lock<std::mutex> lock(workMutex_);
    // Compares with the count the sender read before its claim, so work added in between is not
    // missed: with 7 seen and a commit raising it to 8 during the claim, the wait ends at once. A
    // negative time is taken as 0.
    workChanged_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(atMostMs, 0)),
                          [&] { return work_ != seen; });
}

void SqliteQueue::Wake() {
    std::lock_guard<std::mutex> lock(workMutex_);
    // Raised under the lock the waiters check it under, so a waiter either sees the new count or
    // is already waiting when the notice comes. All are woken, and each claims for itself.
    ++work_;
    workChanged_.notify_all();
}

}  // namespace kalvex::relay
