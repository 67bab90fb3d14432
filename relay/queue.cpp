// SqliteQueue: the queue's schema, its statements and each state change as one
// transaction.
#include "queue.h"

#include <algorithm>
#include <exception>
#include <iterator>

namespace kalvex::relay {
namespace {

// Keeps messages in SQLite, one row per recipient, and moves each row through its states. Add
// writes rows as queued, a claim marks them sending and hands them to a sender, and Record or
// RecordAndClaim stores what came of it. Accepted rows are then picked up by ClaimReports until an
// outcome gives them another state. The single connection and its prepared statements are shared,
// so mutex_ is held around their use; ReadRows, SetState, AddAttempt and the helpers ending in
// Locked leave that to their caller.
constexpr const char* kWords[] = {"queued",        "sending", "accepted", "delivered",
                                  "not_delivered", "expired", "refused",  "unknown"};

// due_ms has two uses: for a queued row it is when to try sending, for an accepted row when to ask
// for its report. In fallback_of and fallback_id, 0 means no link. A column added here does not
// reach a database that already has the table, because of IF NOT EXISTS.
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
    held INTEGER NOT NULL DEFAULT 0,
    gateway_id TEXT NOT NULL DEFAULT '',
    accepted_ms INTEGER NOT NULL DEFAULT 0,
    report TEXT NOT NULL DEFAULT '',
    fallback TEXT NOT NULL,
    fallback_after_ms INTEGER NOT NULL,
    fallback_of INTEGER NOT NULL DEFAULT 0,
    fallback_id INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS deliveries_due ON deliveries (state, due_ms);
CREATE INDEX IF NOT EXISTS deliveries_recipient ON deliveries (recipient, state);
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
    ids TEXT NOT NULL
);
)sql";

// ReadRows reads these by position, so a change of order or a new column must be made there as
// well.
constexpr const char* kColumns =
    "id, recipient, text, summary, route, state, created_ms, expires_ms, due_ms, tries, held, "
    "gateway_id, accepted_ms, report, fallback, fallback_after_ms, fallback_of, fallback_id";

std::string Select(const std::string& rest) {
    return std::string("SELECT ") + kColumns + " FROM deliveries " + rest;
}

std::string JoinIds(const std::vector<std::int64_t>& ids) {
    std::string text;
    for (const std::int64_t id : ids) {
        text += (text.empty() ? "" : ",") + std::to_string(id);
    }
    return text;
}

// Reverses JoinIds. For "12,7" the first pass finds the comma at 2 and takes 12, the second finds
// none and takes 7 up to the end. Empty text gives no ids; text that is not a number makes stoll
// throw.
std::vector<std::int64_t> SplitIds(const std::string& text) {
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        ids.push_back(std::stoll(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return ids;
}

constexpr std::int64_t kKeyPruneEveryMs = 3600 * 1000LL;

}  // namespace

// The word is looked up by the enum's numeric value, so kWords must stay in the order of State.
// The words are also stored in the database and written out in the SQL below, so renaming one
// strands existing rows.
const char* StateWord(State state) {
    return kWords[static_cast<int>(state)];
}

std::optional<State> StateFromWord(std::string_view word) {
    for (const State state : kAllStates) {
        if (word == StateWord(state)) {
            return state;
        }
    }
    return std::nullopt;
}

// The statements are prepared once and reused, which is why they may only be used under mutex_:
// two threads would overwrite each other's bindings and read position.
struct SqliteQueue::Statements {
    // In record, the right-hand sides see the row as it was before the update. A sending row with
    // 3 tries that becomes accepted therefore restarts at 0, and a report check that leaves it
    // accepted then makes it 1. An empty gateway id or report keeps the stored one, and
    // accepted_ms is set only the first time.
    explicit Statements(const Connection& c)
        : insert(c.Prepare("INSERT INTO deliveries (recipient, text, summary, route, state, "
                           "created_ms, expires_ms, due_ms, fallback, fallback_after_ms, "
                           "fallback_of) VALUES (?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?)")),
          linkFallback(c.Prepare("UPDATE deliveries SET fallback_id = ? WHERE id = ?")),
          insertKey(c.Prepare("INSERT INTO idempotency_keys (key, created_ms, ids) "
                              "VALUES (?, ?, ?)")),
          findKey(c.Prepare("SELECT ids FROM idempotency_keys WHERE key = ?")),
          pruneKeys(c.Prepare("DELETE FROM idempotency_keys WHERE created_ms < ?")),
          firstDue(c.Prepare(Select("WHERE state = 'queued' AND due_ms <= ? AND expires_ms > ? "
                                    "ORDER BY due_ms, id LIMIT 1"))),
          heldFor(c.Prepare(Select("WHERE state = 'queued' AND held = 1 AND recipient = ? "
                                   "AND id != ? AND expires_ms > ? ORDER BY id"))),
          reportsDue(c.Prepare(Select("WHERE state = 'accepted' AND due_ms <= ? "
                                      "ORDER BY due_ms, id LIMIT ?"))),
          lease(c.Prepare("UPDATE deliveries SET due_ms = ? WHERE id = ?")),
          setState(c.Prepare("UPDATE deliveries SET state = ? WHERE id = ?")),
          record(c.Prepare(
              "UPDATE deliveries SET state = ?1, due_ms = ?2, held = ?3, "
              "tries = CASE WHEN ?1 = 'accepted' AND state = 'sending' THEN 0 ELSE tries + ?4 END, "
              "gateway_id = CASE WHEN ?5 = '' THEN gateway_id ELSE ?5 END, "
              "accepted_ms = CASE WHEN ?1 = 'accepted' AND accepted_ms = 0 THEN ?6 "
              "ELSE accepted_ms END, "
              "report = CASE WHEN ?7 = '' THEN report ELSE ?7 END WHERE id = ?8")),
          attempt(c.Prepare("INSERT INTO attempts (delivery, at_ms, kind, code, error) "
                            "VALUES (?, ?, ?, ?, ?)")),
          expired(c.Prepare(Select("WHERE state = 'queued' AND expires_ms <= ?"))),
          sending(c.Prepare(Select("WHERE state = 'sending'"))),
          releaseHeld(
              c.Prepare("UPDATE deliveries SET held = 0 WHERE state = 'queued' AND held = 1")),
          // One time per SMS: the rows merged into one share its gateway id.
          acceptedSince(c.Prepare("SELECT MIN(accepted_ms) FROM deliveries WHERE accepted_ms >= ? "
                                  "GROUP BY gateway_id ORDER BY 1")),
          nextDue(c.Prepare("SELECT MIN(due_ms) FROM deliveries WHERE state = 'queued'")),
          find(c.Prepare(Select("WHERE id = ?"))),
          attempts(c.Prepare("SELECT at_ms, kind, code, error FROM attempts WHERE delivery = ? "
                             "ORDER BY rowid")),
          list(c.Prepare(Select("WHERE (?1 = '' OR state = ?1) AND (?2 = '' OR recipient = ?2) "
                                "ORDER BY id DESC LIMIT ?3"))),
          counts(c.Prepare("SELECT state, COUNT(*) FROM deliveries GROUP BY state")),
          oldest(c.Prepare("SELECT MIN(created_ms) FROM deliveries WHERE state = 'queued'")) {}

    Statement insert, linkFallback, insertKey, findKey, pruneKeys, firstDue, heldFor, reportsDue,
        lease, setState, record, attempt, expired, sending, releaseHeld, acceptedSince, nextDue,
        find, attempts, list, counts, oldest;
};

SqliteQueue::SqliteQueue(const std::string& path) : connection_(path, sqlite::ThrowAs<QueueError>) {
    // With WAL, synchronous = FULL syncs the log at each commit, so a row marked sending is still
    // so after a power loss. Otherwise it could come back as queued and be sent twice.
    connection_.Execute(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = OFF;");
    // The tables must exist before the statements are made, since SQLite checks table names when
    // it prepares them.
    connection_.Execute(kSchema);
    statements_ = std::make_unique<Statements>(connection_);
}

// Defined here because destroying the unique_ptr needs the full definition of Statements.
SqliteQueue::~SqliteQueue() = default;

// The answers match the batch one for one, in its order. One transaction covers the batch, so no
// message is committed without the others.
std::vector<Queued> SqliteQueue::Add(const std::vector<NewMessage>& batch, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statements& s = *statements_;
    Transaction transaction(connection_);
    if (nowMs - lastKeyPruneMs_ >= kKeyPruneEveryMs) {
        // Kept twice as long as promised, so that a clock step cannot cut it short.
        s.pruneKeys.Bind(1, nowMs - 2 * kKeyKeptMs).Run();
    }
    std::vector<Queued> answers;
    answers.reserve(batch.size());
    for (const NewMessage& message : batch) {
        // An empty key means no protection against repeats. A known key gets the first call's ids
        // back and adds no rows; as the lookup runs inside the transaction, it also finds a key
        // stored by an earlier message of the same batch.
        if (!message.key.empty()) {
            if (std::optional<Queued> first = FindKeyLocked(message.key)) {
                answers.push_back(*first);
                continue;
            }
        }
        Queued queued;
        // Each row is due at once. With nowMs 1000000 and expiresInMs 60000 it expires at 1060000,
        // and from that moment on claims pass it over.
        for (const std::string& recipient : message.recipients) {
            s.insert.Bind(1, recipient)
                .Bind(2, message.text)
                .Bind(3, message.summary)
                .Bind(4, message.route)
                .Bind(5, nowMs)
                .Bind(6, nowMs + message.expiresInMs)
                .Bind(7, nowMs)
                .Bind(8, message.fallback)
                .Bind(9, message.fallbackAfterMs)
                .Bind(10, message.fallbackOf)
                .Run();
            queued.ids.push_back(connection_.LastInsertId());
        }
        // The original row has room for one id, so it points to the first fallback row; further
        // rows are linked only through their own fallback_of.
        if (message.fallbackOf != 0 && !queued.ids.empty()) {
            s.linkFallback.Bind(1, queued.ids.front()).Bind(2, message.fallbackOf).Run();
        }
        // Stored in the same transaction as the rows, so a key cannot survive without the rows it
        // answers for.
        if (!message.key.empty()) {
            s.insertKey.Bind(1, message.key).Bind(2, nowMs).Bind(3, JoinIds(queued.ids)).Run();
        }
        answers.push_back(std::move(queued));
    }
    transaction.Commit();
    // Moved forward only after the commit: if the transaction fails, the next Add tries the
    // pruning again.
    if (nowMs - lastKeyPruneMs_ >= kKeyPruneEveryMs) {
        lastKeyPruneMs_ = nowMs;
    }
    return answers;
}

std::optional<Queued> SqliteQueue::FindKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return FindKeyLocked(key);
}

// Takes no lock itself, because Add calls it with mutex_ already held and std::mutex cannot be
// locked twice by one thread.
std::optional<Queued> SqliteQueue::FindKeyLocked(const std::string& key) {
    Statement& find = statements_->findKey;
    find.Bind(1, key);
    if (!find.Step()) {
        return std::nullopt;
    }
    Queued queued{SplitIds(find.Text(0)), true};
    // Only one row was stepped to, so the statement is still open. SQLite refuses new bindings
    // until it is reset; the ids have been parsed out by then.
    find.Reset();
    return queued;
}

std::vector<Delivery> SqliteQueue::ReadRows(Statement& statement) {
    std::vector<Delivery> rows;
    while (statement.Step()) {
        Delivery row;
        int column = 0;
        row.id = statement.Integer(column++);
        row.recipient = statement.Text(column++);
        row.text = statement.Text(column++);
        row.summary = statement.Text(column++);
        row.route = statement.Text(column++);
        // A word this code does not know is read as unknown instead of failing the whole read; the
        // stored word stays as it is.
        row.state = StateFromWord(statement.Text(column++)).value_or(State::kUnknown);
        row.createdMs = statement.Integer(column++);
        row.expiresMs = statement.Integer(column++);
        row.dueMs = statement.Integer(column++);
        row.tries = statement.Integer(column++);
        row.held = statement.Integer(column++) != 0;
        row.gatewayId = statement.Text(column++);
        row.acceptedMs = statement.Integer(column++);
        row.report = statement.Text(column++);
        row.fallback = statement.Text(column++);
        row.fallbackAfterMs = statement.Integer(column++);
        row.fallbackOf = statement.Integer(column++);
        row.fallbackId = statement.Integer(column++);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Changes the state alone: due time, tries and the held mark stay, and no attempt is logged.
void SqliteQueue::SetState(std::int64_t id, State state) {
    statements_->setState.Bind(1, StateWord(state)).Bind(2, id).Run();
}

void SqliteQueue::AddAttempt(std::int64_t id, const Attempt& attempt) {
    statements_->attempt.Bind(1, id)
        .Bind(2, attempt.atMs)
        .Bind(3, attempt.kind)
        .Bind(4, static_cast<std::int64_t>(attempt.code))
        .Bind(5, attempt.error)
        .Run();
}

std::vector<Delivery> SqliteQueue::ClaimSend(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(connection_);
    std::vector<Delivery> claimed = ClaimLocked(nowMs);
    // Nothing was written when nothing was due, so there is nothing to commit.
    if (!claimed.empty()) {
        transaction.Commit();
    }
    return claimed;
}

// Picks the queued, unexpired row that has been due longest, then adds the held rows for the same
// recipient whatever their due time. At time 200, with row 5 due at 100 and row 3 held until 900
// for the same number, it claims both and returns 3, 5.
std::vector<Delivery> SqliteQueue::ClaimLocked(std::int64_t nowMs) {
    Statements& s = *statements_;
    std::vector<Delivery> claimed = ReadRows(s.firstDue.Bind(1, nowMs).Bind(2, nowMs));
    if (claimed.empty()) {
        return claimed;
    }
    {
        // The first row may itself be held and is still queued at this point, so its id is
        // excluded to keep it from being claimed twice.
        std::vector<Delivery> more = ReadRows(s.heldFor.Bind(1, claimed.front().recipient)
                                                  .Bind(2, claimed.front().id)
                                                  .Bind(3, nowMs));
        std::move(more.begin(), more.end(), std::back_inserter(claimed));
    }
    // Puts the rows back in the order they were queued, as the one due first need not be the
    // oldest.
    std::sort(claimed.begin(), claimed.end(),
              [](const Delivery& a, const Delivery& b) { return a.id < b.id; });
    for (Delivery& row : claimed) {
        SetState(row.id, State::kSending);
        row.state = State::kSending;
    }
    return claimed;
}

// The rows stay accepted; only their due time moves, which hides them from other calls for the
// length of the lease. Claimed at 10000 with a lease of 30000, a row comes up again from 40000 if
// no outcome was recorded, so a caller that dies loses nothing.
std::vector<Delivery> SqliteQueue::ClaimReports(std::int64_t nowMs, std::int64_t leaseMs,
                                                std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statements& s = *statements_;
    Transaction transaction(connection_);
    std::vector<Delivery> claimed =
        ReadRows(s.reportsDue.Bind(1, nowMs).Bind(2, static_cast<std::int64_t>(limit)));
    for (Delivery& row : claimed) {
        row.dueMs = nowMs + leaseMs;
        s.lease.Bind(1, row.dueMs).Bind(2, row.id).Run();
    }
    transaction.Commit();
    return claimed;
}

void SqliteQueue::Record(std::int64_t id, const Outcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(connection_);
    RecordLocked(id, outcome);
    transaction.Commit();
}

std::vector<Delivery> SqliteQueue::RecordAndClaim(
    const std::vector<std::pair<std::int64_t, Outcome>>& outcomes,
    std::optional<std::int64_t> claimAtMs) {
    // Senders that record at the same time share one commit: the first to
    // find no commit running runs one for all that wait, the others sleep
    // until theirs is done.
    Pending mine{&outcomes, claimAtMs, {}, false, {}};
    // pending_ holds pointers to the callers' own stack variables. They stay valid because a
    // caller does not leave the loop before its request is marked done.
    std::unique_lock<std::mutex> lock(batchMutex_);
    pending_.push_back(&mine);
    while (!mine.done) {
        // If A is committing while B and C arrive, both wait. When A is finished, one of them
        // takes both requests into the next commit and the other wakes to find its own done, or
        // waits again.
        if (committing_) {
            batchDone_.wait(lock);
            continue;
        }
        committing_ = true;
        std::vector<Pending*> batch;
        batch.swap(pending_);
        // Released during the disk work so that others can join pending_ for the next round.
        lock.unlock();
        std::exception_ptr failure;
        try {
            std::lock_guard<std::mutex> queueLock(mutex_);
            Transaction transaction(connection_);
            // Each request's outcomes are written before its claim, so the claim sees them. Later
            // claims in the batch also see rows already marked sending and cannot take them again.
            for (Pending* request : batch) {
                for (const auto& [id, outcome] : *request->outcomes) {
                    RecordLocked(id, outcome);
                }
                if (request->claimAtMs) {
                    request->claimed = ClaimLocked(*request->claimAtMs);
                }
            }
            transaction.Commit();
        } catch (const QueueError&) {
            // The requests share one transaction, so an error in one fails the whole batch, and
            // each caller gets the same exception.
            failure = std::current_exception();
        }
        lock.lock();
        for (Pending* request : batch) {
            request->failure = failure;
            if (failure) {
                // These rows' change to sending was not committed, so they must not be handed out
                // for sending.
                request->claimed.clear();
            }
            request->done = true;
        }
        committing_ = false;
        batchDone_.notify_all();
    }
    if (mine.failure) {
        std::rethrow_exception(mine.failure);
    }
    return std::move(mine.claimed);
}

// Only sends and report checks count as tries; other kinds are logged without touching the count.
// The attempt's time also serves as the acceptance time when the row is first accepted.
void SqliteQueue::RecordLocked(std::int64_t id, const Outcome& outcome) {
    const bool counts = outcome.attempt.kind == "send" || outcome.attempt.kind == "report";
    statements_->record.Bind(1, StateWord(outcome.state))
        .Bind(2, outcome.dueMs)
        .Bind(3, std::int64_t{outcome.held ? 1 : 0})
        .Bind(4, std::int64_t{counts ? 1 : 0})
        .Bind(5, outcome.gatewayId)
        .Bind(6, outcome.attempt.atMs)
        .Bind(7, outcome.report)
        .Bind(8, id)
        .Run();
    AddAttempt(id, outcome.attempt);
}

// Takes queued rows whose expiry is at or before nowMs, while claims need it to be later, so at
// any given time a row falls to one side only. Rows being sent are left alone.
std::vector<Delivery> SqliteQueue::Expire(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(connection_);
    std::vector<Delivery> rows = ReadRows(statements_->expired.Bind(1, nowMs));
    for (Delivery& row : rows) {
        SetState(row.id, State::kExpired);
        AddAttempt(row.id, Attempt{nowMs, "expire", 0, "past its expiry, never sent"});
        row.state = State::kExpired;
    }
    transaction.Commit();
    return rows;
}

// A row still marked sending has no recorded outcome. It becomes unknown, not queued, since a
// second send could reach the recipient twice. Call this before any sender claims, or messages in
// flight are closed too.
std::vector<Delivery> SqliteQueue::RecoverSending(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(connection_);
    std::vector<Delivery> rows = ReadRows(statements_->sending);
    for (Delivery& row : rows) {
        SetState(row.id, State::kUnknown);
        AddAttempt(row.id, Attempt{nowMs, "restart", 0,
                                   "the relay stopped while sending: it may have been sent"});
        row.state = State::kUnknown;
    }
    // Releases the remaining held rows, so that they go out at their own due time and no longer
    // join another message's claim.
    statements_->releaseHeld.Run();
    transaction.Commit();
    return rows;
}

// Gives times in ascending order. The state is not checked, so messages since delivered or failed
// still count.
std::vector<std::int64_t> SqliteQueue::AcceptedSince(std::int64_t sinceMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::int64_t> times;
    Statement& accepted = statements_->acceptedSince.Bind(1, sinceMs);
    while (accepted.Step()) {
        times.push_back(accepted.Integer(0));
    }
    return times;
}

std::optional<std::int64_t> SqliteQueue::NextDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement& next = statements_->nextDue;
    std::optional<std::int64_t> due;
    // MIN returns a row even when nothing is queued, with NULL in it, which becomes an empty
    // result.
    if (next.Step()) {
        due = next.OptionalInteger(0);
        next.Reset();
    }
    return due;
}

std::optional<Delivery> SqliteQueue::Find(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Delivery> rows = ReadRows(statements_->find.Bind(1, id));
    if (rows.empty()) {
        return std::nullopt;
    }
    // Only here are the attempts loaded, in the order they were written; rows from the other calls
    // come without them.
    Statement& attempts = statements_->attempts.Bind(1, id);
    while (attempts.Step()) {
        rows.front().attempts.push_back(Attempt{attempts.Integer(0), attempts.Text(1),
                                                static_cast<std::int32_t>(attempts.Integer(2)),
                                                attempts.Text(3)});
    }
    return rows.front();
}

// An empty word or recipient switches that filter off in the SQL. The newest rows come first, and
// a limit of 0 gives none.
std::vector<Delivery> SqliteQueue::List(const ListFilter& filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadRows(statements_->list.Bind(1, filter.state ? StateWord(*filter.state) : "")
                        .Bind(2, filter.recipient)
                        .Bind(3, static_cast<std::int64_t>(filter.limit)));
}

Depth SqliteQueue::Measure() {
    std::lock_guard<std::mutex> lock(mutex_);
    Depth depth;
    Statement& counts = statements_->counts;
    // States without rows do not appear in the result and keep the value Depth starts with;
    // unrecognised words are skipped.
    while (counts.Step()) {
        if (const std::optional<State> state = StateFromWord(counts.Text(0))) {
            depth.byState[static_cast<int>(*state)] = counts.Integer(1);
        }
    }
    depth.queued = depth.byState[static_cast<int>(State::kQueued)];
    Statement& oldest = statements_->oldest;
    if (oldest.Step()) {
        // 0 stands for an empty queue, not for a time.
        depth.oldestQueuedMs = oldest.OptionalInteger(0).value_or(0);
        oldest.Reset();
    }
    return depth;
}

}  // namespace kalvex::relay
