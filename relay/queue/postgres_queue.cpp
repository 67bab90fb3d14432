// The PostgreSQL queue: its versioned schema (rows, attempts, keys, the
// counts by state kept by a trigger in slots per connection, the buckets,
// the sends counted under the daily cap, the relays as members), the writer
// whose commits every write shares, the claim that decides flood control
// under a lock all relays take, the reaping of lapsed relays' rows, the
// readers' connection and the listener for other relays' work.
#include "queue/postgres_queue.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "postgres/connection.h"
#include "postgres/transaction.h"
#include "queue/kept_keys.h"
#include "recipient.h"

namespace kalvex::relay {
namespace {

// A copy of `failure` of its own kind, for one waiting thread.
std::exception_ptr OwnCopy(const QueueError& failure) {
    // make_exception_ptr copies by the static type, so passing `failure` on as it is would leave a
    // plain QueueError. The dynamic kind is found first, and the waiting caller can still tell an
    // unknown outcome or an unreachable database from an ordinary failure.
    if (dynamic_cast<const QueueOutcomeUnknown*>(&failure) != nullptr) {
        return std::make_exception_ptr(QueueOutcomeUnknown(failure.what()));
    }
    if (dynamic_cast<const QueueUnavailable*>(&failure) != nullptr) {
        return std::make_exception_ptr(QueueUnavailable(failure.what()));
    }
    return std::make_exception_ptr(QueueError(failure.what()));
}

using postgres::Connection;
using postgres::Params;
using postgres::Result;
using postgres::Transaction;

// Advisory locks of the queue's database (each database has its own).
constexpr std::int64_t kMigrateLock = 0x6b616c7601;  // migrations
// The decisions all relays share: flood control's, and which request of one key queues.
constexpr std::int64_t kSharedLock = 0x6b616c7602;
// Held by the session of lead_ and not by a transaction, so the leader keeps it between calls of
// TryLead() and loses it when that connection ends.
constexpr std::int64_t kLeadLock = 0x6b616c7603;  // the housekeeping leader
constexpr const char* kWorkChannel = "kalvex_work";

// Each entry moves the schema one version on; never changed once shipped.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE deliveries (
    id BIGSERIAL PRIMARY KEY,
    recipient TEXT NOT NULL,
    text TEXT NOT NULL,
    summary TEXT NOT NULL,
    route TEXT NOT NULL,
    state TEXT NOT NULL,
    created_ms BIGINT NOT NULL,
    expires_ms BIGINT NOT NULL,
    due_ms BIGINT NOT NULL,
    tries BIGINT NOT NULL DEFAULT 0,
    gateway_id TEXT NOT NULL DEFAULT '',
    accepted_ms BIGINT NOT NULL DEFAULT 0,
    report TEXT NOT NULL DEFAULT '',
    fallback TEXT NOT NULL,
    fallback_after_ms BIGINT NOT NULL,
    fallback_of BIGINT NOT NULL DEFAULT 0,
    fallback_id BIGINT NOT NULL DEFAULT 0,
    merged_into BIGINT NOT NULL DEFAULT 0,
    claimed_by TEXT NOT NULL DEFAULT '',
    claimed_until_ms BIGINT NOT NULL DEFAULT 0,
    -- false: a sending row reserved ahead of its exchange, which has not started.
    started BOOLEAN NOT NULL DEFAULT true,
    -- sending: the relay whose claimant holds it.
    relay TEXT NOT NULL DEFAULT '',
    -- the links of an operator's resend (Queue::Resend())
    resend_of BIGINT NOT NULL DEFAULT 0,
    resent_as BIGINT NOT NULL DEFAULT 0,
    -- messaging::RecipientKey() of the recipient, for listings by number
    recipient_key TEXT NOT NULL DEFAULT '',
    -- its fallback is a second try, its text marked so
    resend_unconfirmed BOOLEAN NOT NULL DEFAULT false,
    -- queued held for quiet hours until then (0: not): merged into no send before
    held_until_ms BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX deliveries_by_recipient_key ON deliveries (recipient_key, id);
CREATE INDEX deliveries_by_state ON deliveries (state, id);
CREATE INDEX deliveries_waiting ON deliveries (due_ms, id) WHERE state IN ('queued', 'held');
CREATE INDEX deliveries_expiring ON deliveries (expires_ms) WHERE state IN ('queued', 'held');
CREATE INDEX deliveries_held ON deliveries (recipient, route) WHERE state = 'held';
CREATE INDEX deliveries_reports ON deliveries (due_ms, id) WHERE state = 'accepted';
CREATE INDEX deliveries_merged ON deliveries (merged_into) WHERE merged_into <> 0;
CREATE INDEX deliveries_fallback_open ON deliveries (id)
    WHERE fallback <> '' AND fallback_id = 0 AND fallback_of = 0
    AND state IN ('accepted', 'not_delivered', 'unknown', 'refused');
CREATE TABLE attempts (
    seq BIGSERIAL PRIMARY KEY,
    delivery BIGINT NOT NULL,
    at_ms BIGINT NOT NULL,
    kind TEXT NOT NULL,
    code INTEGER NOT NULL,
    error TEXT NOT NULL
);
CREATE INDEX attempts_delivery ON attempts (delivery, seq);
CREATE TABLE idempotency_keys (
    key TEXT PRIMARY KEY,
    created_ms BIGINT NOT NULL,
    ids TEXT NOT NULL,
    fingerprint TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idempotency_keys_made ON idempotency_keys (created_ms);
CREATE TABLE buckets (
    route TEXT NOT NULL,
    recipient TEXT NOT NULL,
    tokens DOUBLE PRECISION NOT NULL,
    updated_ms BIGINT NOT NULL,
    PRIMARY KEY (route, recipient)
);
CREATE TABLE charges (
    delivery BIGINT PRIMARY KEY,
    at_ms BIGINT NOT NULL,
    bucket INTEGER NOT NULL
);
CREATE INDEX charges_at ON charges (at_ms);
CREATE TABLE members (
    name TEXT PRIMARY KEY,
    started_ms BIGINT NOT NULL,
    heartbeat_ms BIGINT NOT NULL,
    lease_until_ms BIGINT NOT NULL,
    claims BIGINT NOT NULL DEFAULT 0,
    -- its sending rows were made unknown after its lease lapsed
    reaped BOOLEAN NOT NULL DEFAULT false
);
-- The counts by state, in a slot per server process so that the writers of
-- several relays never wait on one row; Measure() adds the slots up.
CREATE TABLE state_counts (
    state TEXT NOT NULL,
    slot INTEGER NOT NULL,
    n BIGINT NOT NULL,
    PRIMARY KEY (state, slot)
);
CREATE FUNCTION count_states() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    s INTEGER := pg_backend_pid() % 64;
BEGIN
    IF TG_OP <> 'INSERT' THEN
        INSERT INTO state_counts AS c (state, slot, n) VALUES (OLD.state, s, -1)
            ON CONFLICT (state, slot) DO UPDATE SET n = c.n - 1;
    END IF;
    IF TG_OP <> 'DELETE' THEN
        INSERT INTO state_counts AS c (state, slot, n) VALUES (NEW.state, s, 1)
            ON CONFLICT (state, slot) DO UPDATE SET n = c.n + 1;
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER count_added_removed AFTER INSERT OR DELETE ON deliveries
    FOR EACH ROW EXECUTE FUNCTION count_states();
CREATE TRIGGER count_moved AFTER UPDATE OF state ON deliveries
    FOR EACH ROW WHEN (OLD.state IS DISTINCT FROM NEW.state) EXECUTE FUNCTION count_states();
)sql",
};

// ReadRows() reads these by position, so a column added or moved here must be added or moved there
// too. `started` stays last because it is read on request and without stepping the column on.
constexpr const char* kColumns =
    "id, recipient, text, summary, route, state, created_ms, expires_ms, due_ms, tries, "
    "gateway_id, accepted_ms, report, fallback, fallback_after_ms, fallback_of, fallback_id, "
    "merged_into, claimed_by, claimed_until_ms, resend_of, resent_as, resend_unconfirmed, "
    "held_until_ms, started";

// `rest` starts with its own WHERE and goes into the statement as it stands; values belong in
// parameters, not in this text.
std::string Select(const std::string& rest) {
    return std::string("SELECT ") + kColumns + " FROM deliveries " + rest;
}

// The rows of `result` (kColumns); `started` of each when asked.
std::vector<Delivery> ReadRows(const Result& result, std::vector<bool>* started = nullptr) {
    std::vector<Delivery> rows;
    rows.reserve(static_cast<std::size_t>(result.Rows()));
    for (int r = 0; r < result.Rows(); ++r) {
        Delivery row;
        int column = 0;
        row.id = result.Integer(r, column++);
        row.recipient = result.Text(r, column++);
        row.text = result.Text(r, column++);
        row.summary = result.Text(r, column++);
        row.route = result.Text(r, column++);
        // A state word this program does not know is read as unknown rather than failing the whole
        // result.
        row.state = StateFromWord(result.Text(r, column++)).value_or(State::kUnknown);
        row.createdMs = result.Integer(r, column++);
        row.expiresMs = result.Integer(r, column++);
        row.dueMs = result.Integer(r, column++);
        row.tries = result.Integer(r, column++);
        row.gatewayId = result.Text(r, column++);
        row.acceptedMs = result.Integer(r, column++);
        row.report = result.Text(r, column++);
        row.fallback = result.Text(r, column++);
        row.fallbackAfterMs = result.Integer(r, column++);
        row.fallbackOf = result.Integer(r, column++);
        row.fallbackId = result.Integer(r, column++);
        row.mergedInto = result.Integer(r, column++);
        row.claimedBy = result.Text(r, column++);
        row.claimedUntilMs = result.Integer(r, column++);
        row.resendOf = result.Integer(r, column++);
        row.resentAs = result.Integer(r, column++);
        // Booleans arrive as the text "t" or "f".
        row.resendUnconfirmed = result.Text(r, column++) == "t";
        row.heldUntilMs = result.Integer(r, column++);
        if (started != nullptr) {
            // Kept beside the rows, one entry per row in the same order, because a Delivery does
            // not carry it. ReapIn() pairs the two by index.
            started->push_back(result.Text(r, column) == "t");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// An array literal of ids for `= ANY($1::bigint[])`.
std::string IdArray(const std::vector<std::int64_t>& ids) {
    // Ids 4, 5 and 6 become "{4,5,6}". No ids become "{}", an empty array that matches no row.
    return "{" + JoinIds(ids) + "}";
}

// Expects the columns ids, fingerprint and created_ms in that order. The answer is marked repeated
// here, since whoever reads a kept key is not the request that made it.
std::optional<KeptKey> ReadKey(const Result& found) {
    if (found.Rows() == 0) {
        return std::nullopt;
    }
    return KeptKey{Queued{SplitIds(found.Text(0, 0)), true, false}, found.Text(0, 1),
                   found.Integer(0, 2)};
}

// Rows are made (nearly) in the order of their ids: the last id made before
// `beforeMs`, by halving the id range (a clock step, or two relays' commits,
// may blur it: a statement bounded by it checks created_ms again).
std::int64_t LastIdMadeBefore(Connection& db, std::int64_t beforeMs) {
    // An empty table gives NULL for both ends, so low is 0 and high is -1: the loop is skipped and
    // the answer is -1.
    const Result range = db.Query("SELECT min(id), max(id) FROM deliveries");
    std::int64_t low = range.OptionalInteger(0, 0).value_or(0);
    std::int64_t high = range.OptionalInteger(0, 1).value_or(-1);
    // Stands when no row is old enough: a bound of "id <= last" then matches nothing.
    std::int64_t last = low - 1;
    while (low <= high) {
        // Written as an offset from low so that the sum of two large ids cannot overflow.
        const std::int64_t middle = low + (high - low) / 2;
        // Ids have gaps (pruned rows, rolled back inserts), so the probe takes the first row at or
        // after the middle. With ids 1, 2, 5, 9 made at 10, 20, 30, 40 and beforeMs 35: middle 5
        // is old enough, so last is 5; middles 7 and 6 both find row 9, too new, and 5 is
        // returned.
        const Result made =
            db.Query("SELECT created_ms FROM deliveries WHERE id >= $1 ORDER BY id LIMIT 1",
                     Params().Add(middle));
        // No row at or after the middle counts as too new, which moves the search to the lower
        // half.
        const std::int64_t madeMs = made.Rows() != 0 ? made.Integer(0, 0) : beforeMs;
        if (madeMs < beforeMs) {
            last = middle;
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return last;
}

// Bounds the rows one claim may put on hold before it commits. ClaimIn() then returns with `more`
// set, so that a long backlog does not keep the lock all relays share in one long transaction.
constexpr std::size_t kMaxHoldsPerClaim = 256;
// Commits a write that keeps losing deadlocks goes again in before it fails.
constexpr int kMaxRetries = 8;
// How long a commit whose connection broke waits to learn whether it held.
constexpr std::int64_t kOutcomeWaitMs = 3000;
// One hour, measured on the callers' clock (nowMs) by the writer that prunes.
constexpr std::int64_t kKeyPruneEveryMs = 3600 * 1000LL;
// Members() still lists a relay for a day after its lease ran out.
constexpr std::int64_t kMembersShownMs = 24 * 3600 * 1000LL;

// A claim told to its claimant before its commit holds only as told: when
// that commit failed, the write fails rather than decide again.
void NotToldBefore(bool told) {
    // The QueueError thrown here is not a postgres::Error, so Write() hands it to the caller
    // instead of running the job once more.
    if (told) {
        throw QueueError("the queue's database: the commit of a decided claim failed");
    }
}

// The relay of a claimant "relay/sender".
std::string RelayOf(const std::string& claimant) {
    // Cut at the last slash, so a relay's name may itself hold one: "a/b/sender1" belongs to relay
    // "a/b". A claimant without a slash is taken as the relay itself.
    const std::size_t slash = claimant.rfind('/');
    return slash == std::string::npos ? claimant : claimant.substr(0, slash);
}

// For back-off and waits inside this process. It does not jump when the wall clock is set, and its
// values must not be mixed with the nowMs that callers pass and the rows store.
std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A failure of the database as the queue's callers see it.
[[noreturn]] void Throw(const postgres::Error& failure) {
    // A lost connection becomes QueueUnavailable and anything else a plain QueueError, so callers
    // can tell a database that is away from a statement that failed.
    const std::string text = std::string("the queue's database: ") + failure.what();
    if (failure.ConnectionLost()) {
        throw QueueUnavailable(text);
    }
    throw QueueError(text);
}

// PostgreSQL's codes for a detected deadlock (40P01) and a serialization failure (40001). In both
// the server refused the work because of a concurrent transaction, so the same work may succeed
// when run again.
bool Retryable(const postgres::Error& failure) {
    return failure.SqlState() == "40P01" || failure.SqlState() == "40001";
}

// Migrates the schema to kSchemaVersion under the migration lock; throws
// QueueError for a newer one.
void Migrate(Connection& connection, int known) {
    // A session lock, not a transaction's, because several transactions run under it. A second
    // relay that starts at the same time waits here and then reads the version the first one
    // reached.
    connection.Query("SELECT pg_advisory_lock($1)", Params().Add(kMigrateLock));
    try {
        // The table gets one row per applied migration and the highest is the current version. A
        // new database has none, which reads as version 0.
        connection.Execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        const Result found =
            connection.Query("SELECT coalesce(max(version), 0) FROM schema_version");
        const std::int64_t version = found.Integer(0, 0);
        if (version > known) {
            throw QueueError("the queue's database has schema version " + std::to_string(version) +
                             ", newer than version " + std::to_string(known) +
                             " that this kalvex-smsd knows: upgrade kalvex-smsd");
        }
        // Version n is entry n - 1 of kMigrations. From version 0 with one known entry the loop
        // runs once, for entry 0. Each step commits together with its version row, so a failure
        // leaves the schema at the last complete version and the next start goes on from there.
        for (std::int64_t next = version + 1; next <= known; ++next) {
            Transaction transaction(connection);
            connection.Execute(kMigrations[next - 1]);
            connection.Query("INSERT INTO schema_version (version) VALUES ($1)",
                             Params().Add(next));
            transaction.Commit();
        }
    } catch (...) {
        // The error that brought us here is the one to report, so a failing unlock must not
        // replace it.
        try {
            connection.Query("SELECT pg_advisory_unlock($1)", Params().Add(kMigrateLock));
        } catch (const postgres::Error&) {
            // Released with the connection.
        }
        throw;
    }
    connection.Query("SELECT pg_advisory_unlock($1)", Params().Add(kMigrateLock));
}

}  // namespace

// The number of entries is the version, so adding a migration at the end raises it without another
// change.
const int PostgresQueue::kSchemaVersion = static_cast<int>(std::size(kMigrations));

// A connection made again, after a loss, no sooner than its back-off
// (doubling from 100 ms to 2 s while the server stays away).
struct PostgresQueue::Link {
    // Does not connect; the first Get() does. A Link can therefore be made while the server is
    // away.
    explicit Link(const std::string& conninfo) : conninfo(conninfo) {}

    // Hands out the connection without testing it. A break shows when a statement fails, and
    // whoever catches that must call Lost(), or the dead connection would be handed out again.
    Connection& Get() {
        if (connection) {
            return *connection;
        }
        const std::int64_t now = SteadyMs();
        // Inside the back-off the call fails at once with the last reason instead of making the
        // caller wait for another connection attempt.
        if (now < retryAtMs) {
            throw QueueUnavailable("the queue's database is unreachable (" + lastFailure +
                                   "); trying again in " + std::to_string(retryAtMs - now) + " ms");
        }
        try {
            connection = std::make_unique<Connection>(conninfo);
            // Success clears the back-off, so the next loss starts again from the shortest wait.
            backoffMs = 0;
            return *connection;
        } catch (const postgres::Error& failure) {
            // From 0 the waits run 100, 200, 400, 800, 1600 and then 2000 ms: the lower bound
            // lifts the first doubling of 0 to 100, the upper one stops the growth.
            backoffMs = std::clamp<std::int64_t>(backoffMs * 2, 100, 2000);
            retryAtMs = now + backoffMs;
            lastFailure = failure.what();
            Throw(failure);
        }
    }
    // Leaves retryAtMs as it was. After a working connection that time has passed, so the first
    // attempt to connect again is made without delay.
    void Lost() { connection.reset(); }

    const std::string conninfo;
    std::unique_ptr<Connection> connection;
    std::int64_t retryAtMs = 0;
    std::int64_t backoffMs = 0;
    std::string lastFailure;
};

// A lane's connection and the statements run on it. It has no lock of its own: the thread that set
// the lane's `committing` flag is the one using it.
struct PostgresQueue::Writer {
    explicit Writer(const std::string& conninfo) : link(conninfo) {}

    // The connection must exist already. Write() calls link.Get() before it runs any job, and jobs
    // rely on that.
    Connection& Db() { return *link.connection; }

    // Adds one row for one recipient inside the caller's transaction and returns its id. The
    // recipient is a parameter of its own because a message may go to several, and a fallback goes
    // to a recipient taken from another row.
    std::int64_t InsertRow(const std::string& recipient, const NewMessage& message,
                           std::int64_t nowMs) {
        // Held for quiet hours, it waits and its life starts when they end.
        const bool held = message.heldUntilMs != 0;
        // The expiry is counted from here and not from nowMs. With nowMs 1000, heldUntilMs 5000
        // and expiresInMs 600 the row is created at 1000, due at 5000 and expires at 5600; counted
        // from 1000 it would expire before it was ever due.
        const std::int64_t dueMs = held ? message.heldUntilMs : nowMs;
        // A second try without a fallback goes to the same recipient.
        const std::string& fallback =
            message.resendUnconfirmed && message.fallback.empty() ? recipient : message.fallback;
        const Result made = Db().Query(
            "INSERT INTO deliveries (recipient, text, summary, route, state, created_ms, "
            "expires_ms, due_ms, fallback, fallback_after_ms, fallback_of, recipient_key, "
            "resend_unconfirmed, held_until_ms) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id",
            Params()
                .Add(recipient)
                .Add(message.text)
                .Add(message.summary)
                .Add(message.route)
                .Add(held ? "held" : "queued")
                .Add(nowMs)
                .Add(dueMs + message.expiresInMs)
                .Add(dueMs)
                .Add(fallback)
                .Add(message.fallbackAfterMs)
                .Add(message.fallbackOf)
                .Add(messaging::RecipientKey(recipient))
                .Add(message.resendUnconfirmed)
                .Add(message.heldUntilMs));
        const std::int64_t id = made.Integer(0, 0);
        // A row that starts out held gets its reason as a first attempt, as ClaimIn() does for
        // rows that flood control holds.
        if (held) {
            AddAttempt(id, Attempt{nowMs, "hold", 0, message.holdWhy});
        }
        return id;
    }

    // Once fallback_id is set, QueueFallback() and AddMissingFallbacks() pass the row over, so
    // this must commit together with the fallback row it names.
    void LinkFallback(std::int64_t fallbackId, std::int64_t of) {
        Db().Query("UPDATE deliveries SET fallback_id = $1 WHERE id = $2",
                   Params().Add(fallbackId).Add(of));
    }

    // Queues the fallback of row `id` when it has a fallback recipient and
    // none was queued yet (the row locked, so that two relays queue one).
    void QueueFallback(std::int64_t id, std::int64_t nowMs, std::vector<FallbackQueued>& made) {
        // A second relay waits at FOR UPDATE until the first commits; PostgreSQL then checks the
        // conditions against the updated row, finds fallback_id set and returns nothing. The
        // condition on fallback_of keeps a fallback from getting a fallback of its own.
        const std::vector<Delivery> rows = ReadRows(Db().Query(
            Select("WHERE id = $1 AND fallback <> '' AND fallback_id = 0 AND fallback_of = 0 "
                   "FOR UPDATE"),
            Params().Add(id)));
        if (rows.empty()) {
            return;
        }
        const Delivery& row = rows.front();
        NewMessage message;
        message.text = row.resendUnconfirmed ? kSecondTryMark + row.text : row.text;
        message.summary = row.summary;
        message.route = row.route;
        // The fallback gets a life of its own, counted from nowMs. The original may be near or
        // past its expiry by now.
        message.expiresInMs = kFallbackExpiresInMs;
        message.fallbackOf = row.id;
        const std::int64_t fallbackId = InsertRow(row.fallback, message, nowMs);
        LinkFallback(fallbackId, row.id);
        // Tells the caller which row got which fallback. The list lives outside the transaction,
        // so a job that may run again has to clear it first.
        made.push_back(FallbackQueued{row.id, fallbackId, row.fallback});
    }

    void AddAttempt(std::int64_t id, const Attempt& a) {
        // `seq` gives attempts their order, so two with the same time are still listed in the
        // order they were written.
        Db().Query(
            "INSERT INTO attempts (delivery, at_ms, kind, code, error) VALUES ($1, $2, $3, $4, $5)",
            Params().Add(id).Add(a.atMs).Add(a.kind).Add(static_cast<int>(a.code)).Add(a.error));
    }

    // Clears the claim along with the state and does not look at the old state: the caller must
    // hold the row locked and have checked it.
    void SetState(std::int64_t id, State state) {
        Db().Query(
            "UPDATE deliveries SET state = $1, claimed_by = '', claimed_until_ms = 0 WHERE id = $2",
            Params().Add(StateWord(state)).Add(id));
    }

    // The outcome of a send with its attempt; false when the row is not (or
    // no longer) sending under `claimant` (or, unknown since its relay's
    // lease lapsed, does not turn out accepted with the gateway's id).
    bool RecordSend(const std::string& claimant, std::int64_t id, const Outcome& outcome,
                    bool counts, const Attempt& attempt) {
        // The expressions see the old row, so a merged row that goes back to the queue becomes
        // held, to be merged anew, while its head becomes queued. An accepted merged row gets a
        // due time that does not come, as its head's report settles it. Acceptance resets `tries`,
        // which from then on counts report queries. merged_into survives for accepted and unknown,
        // where one SMS may have carried the rows.
        const Result changed = Db().Query(
            "WITH changed AS (UPDATE deliveries SET "
            "state = CASE WHEN $1::text = 'queued' AND merged_into <> 0 THEN 'held' ELSE $1 END, "
            "due_ms = CASE WHEN $1::text = 'accepted' AND merged_into <> 0 "
            "THEN 9000000000000000 ELSE $2::bigint END, "
            "tries = CASE WHEN $1::text = 'accepted' THEN 0 ELSE tries + $3::bigint END, "
            "gateway_id = CASE WHEN $4::text = '' THEN gateway_id ELSE $4 END, "
            "accepted_ms = CASE WHEN $1::text = 'accepted' THEN $5::bigint ELSE accepted_ms END, "
            "merged_into = CASE WHEN $1::text IN ('accepted', 'unknown') THEN merged_into "
            "ELSE 0 END, "
            "claimed_by = '', claimed_until_ms = 0, relay = '' "
            "WHERE id = $6 AND claimed_by = $7 AND (state = 'sending' OR "
            "(state = 'unknown' AND $1::text = 'accepted' AND $4::text <> '')) RETURNING id) "
            "INSERT INTO attempts (delivery, at_ms, kind, code, error) "
            "SELECT id, $8, $9, $10, $11 FROM changed",
            Params()
                .Add(StateWord(outcome.state))
                .Add(outcome.dueMs)
                .Add(std::int64_t{counts ? 1 : 0})
                .Add(outcome.gatewayId)
                .Add(outcome.attempt.atMs)
                .Add(id)
                .Add(claimant)
                .Add(attempt.atMs)
                .Add(attempt.kind)
                .Add(static_cast<int>(attempt.code))
                .Add(attempt.error));
        // The statement's count is that of the attempts inserted, and they are selected from the
        // changed row. Zero therefore means that neither the row nor its history was touched.
        return changed.Changed() != 0;
    }

    // Held until the transaction ends, by commit or rollback; there is no unlock. Taking it again
    // in the same transaction does not block, so helpers may call this without knowing whether
    // their caller already did.
    void LockShared() { Db().Query("SELECT pg_advisory_xact_lock($1)", Params().Add(kSharedLock)); }

    Link link;
    // When this writer last deleted old idempotency keys (Add()) and old charges (ClaimIn()). Kept
    // in memory per lane and per process, so several relays may each prune, which costs a
    // statement and changes nothing else.
    std::int64_t lastKeyPruneMs = 0;
    std::int64_t lastChargePruneMs = 0;
};

// One waiting write. It lives on the stack of the thread inside Write(), and the lane holds a
// pointer to it until `done` is set; after that the pointer must not be used.
struct PostgresQueue::Job {
    const std::function<void(Writer&)>* work = nullptr;
    // The write adds work for senders, so its commit should notify the other relays and wake this
    // process.
    bool wakes = false;
    bool done = false;
    bool again = false;  // lost a deadlock: goes again in the next commit
    // It fails only when the whole transaction does (rows inserted, no
    // keys): it needs no savepoint of its own.
    bool alone = false;
    // How many commits this job has already been put back from, compared with kMaxRetries.
    int retries = 0;
    std::exception_ptr failure;
};

// Needs the database to be reachable: the schema is migrated on a connection that ends with the
// block, before any lane or reader exists. The links made afterwards connect at their first use.
PostgresQueue::PostgresQueue(std::string conninfo, FloodRules rules)
    : conninfo_(std::move(conninfo)), rules_(std::move(rules)) {
    try {
        Connection setup(conninfo_);
        Migrate(setup, kSchemaVersion);
    } catch (const postgres::Error& failure) {
        Throw(failure);
    }
    main_.writer = std::make_unique<Writer>(conninfo_);
    intake_.writer = std::make_unique<Writer>(conninfo_);
    reader_ = std::make_unique<Link>(conninfo_);
    lead_ = std::make_unique<Link>(conninfo_);
    // Started last, because the thread at once uses members that must be complete by then.
    listener_ = std::thread([this] { Listen(); });
}

PostgresQueue::~PostgresQueue() {
    {
        // Set under the mutex the waiters check it with, so none can miss it between its check and
        // its wait. Threads inside WaitForWork() return as well.
        std::lock_guard<std::mutex> lock(workMutex_);
        stopping_ = true;
        workChanged_.notify_all();
    }
    // The listener uses this object's members and must end before they go. While connected it
    // looks at stopping_ at least every 200 ms or so, which is about how long this waits.
    listener_.join();
}

// Tells whether a queue could be opened with `conninfo`, without changing the database: "" when it
// could, otherwise the reason as text. Database errors are returned the same way and not thrown.
std::string PostgresQueue::Check(const std::string& conninfo) {
    try {
        Connection connection(conninfo);
        // to_regclass gives NULL for a table that does not exist, where naming the table in a
        // query would be an error.
        const Result exists = connection.Query("SELECT to_regclass('schema_version') IS NOT NULL");
        if (exists.Text(0, 0) == "t") {
            const std::int64_t version =
                connection.Query("SELECT coalesce(max(version), 0) FROM schema_version")
                    .Integer(0, 0);
            if (version > kSchemaVersion) {
                return "the queue's database has schema version " + std::to_string(version) +
                       ", newer than version " + std::to_string(kSchemaVersion) +
                       " that this kalvex-smsd knows";
            }
            // At the current version nothing has to be created, so rights on the tables are
            // enough. An older version falls through to the check for the right to create, as the
            // constructor would migrate it.
            if (version == kSchemaVersion) {
                const Result rights = connection.Query(
                    "SELECT has_table_privilege('deliveries', 'SELECT, INSERT, UPDATE, DELETE') "
                    "AND has_table_privilege('idempotency_keys', 'SELECT, INSERT, UPDATE, DELETE') "
                    "AND has_table_privilege('members', 'SELECT, INSERT, UPDATE, DELETE')");
                return rights.Text(0, 0) == "t"
                           ? ""
                           : "the database's role may not read and write the queue's tables";
            }
        }
        // Tables are still to be made (or migrated): the role must own a schema it makes them in.
        const Result create = connection.Query(
            "SELECT current_schema() IS NOT NULL AND "
            "has_schema_privilege(current_schema(), 'CREATE')");
        // current_schema() is NULL when the search path names no existing schema. The first half
        // of the condition is then false and the message says "none".
        if (create.Text(0, 0) != "t") {
            return "the database's role may not make tables in its schema (" +
                   connection.Query("SELECT coalesce(current_schema(), 'none')").Text(0, 0) +
                   "): give it a schema it owns";
        }
        return "";
    } catch (const postgres::Error& failure) {
        return std::string("the queue's database: ") + failure.what();
    }
}

bool PostgresQueue::CommittedAfterAll(Writer& writer, const std::string& txid,
                                      const postgres::Error& lost) {
    // Asked on a new connection within a few seconds of back-off: the
    // server tells the transaction's fate ('aborted', also after a restart;
    // 'in progress' while its backend still runs: asked again). Unknown
    // when the server stays away or the backend goes on.
    const std::int64_t giveUpMs = SteadyMs() + kOutcomeWaitMs;
    // Ends up in the error text if time runs out, so it is kept at the latest thing that went
    // wrong.
    std::string why = lost.what();
    for (;;) {
        try {
            // This goes through the lane's own link, so a connection made here stays in place for
            // the lane's next commit.
            Connection& connection = writer.link.Get();
            const Result status =
                connection.Query("SELECT txid_status($1::bigint)", Params().Add(txid));
            if (status.IsNull(0, 0) || status.Text(0, 0) != "in progress") {
                return !status.IsNull(0, 0) && status.Text(0, 0) == "committed";
            }
            // Its backend has not yet seen the connection break.
            why = "the transaction is still in progress";
        } catch (const postgres::Error& failure) {
            if (failure.ConnectionLost()) {
                // The new connection may break too. It is dropped, and the next turn connects
                // again under the back-off.
                writer.link.Lost();
            }
            why = failure.what();
        } catch (const QueueUnavailable& failure) {
            why = failure.what();
        }
        const std::int64_t now = SteadyMs();
        if (now >= giveUpMs) {
            break;
        }
        const std::int64_t waitMs =
            std::clamp<std::int64_t>(writer.link.retryAtMs - now, 10, giveUpMs - now);
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
    // A kind of its own, because the writes may have been kept: a caller that took this for a
    // plain failure and queued again could send twice.
    throw QueueOutcomeUnknown(
        std::string("the queue's database: the connection broke during the commit and "
                    "whether it committed is unknown (") +
        why + ")");
}

// `work` may run more than once, in a later transaction, after a lost deadlock. It must therefore
// reset any result it writes outside the database, and the callers' lambdas start by clearing or
// assigning theirs.
void PostgresQueue::Write(Lane& lane, const std::function<void(Writer&)>& work, bool wakes,
                          bool alone) {
    // As the SQLite queue's writer: the first writer to find no commit
    // running runs one for every write waiting then. A job that lost a
    // deadlock with another relay's commit goes again in a later commit.
    Job mine;
    mine.work = &work;
    mine.wakes = wakes;
    mine.alone = alone;
    std::unique_lock<std::mutex> lock(lane.mutex);
    lane.jobs.push_back(&mine);
    // A job that is not done while no commit runs is in lane.jobs, either newly added or put back
    // for another try. The thread that goes on from here thus has its own job in the batch it
    // takes.
    while (!mine.done) {
        if (lane.committing) {
            lane.done.wait(lock);
            continue;
        }
        lane.committing = true;
        std::vector<Job*> batch;
        // Takes all that is waiting. Writes that arrive from now on collect in the emptied list
        // and share the next commit.
        batch.swap(lane.jobs);
        // The round trips to the server run without the mutex, or no other write could join the
        // queue meanwhile. `committing` keeps a second thread off the connection.
        lock.unlock();
        bool wake = false;
        bool committed = false;
        std::string txid;
        // Each job gets an error of its own, of the kind the batch failed
        // with: one exception object thrown again in several threads at once
        // would be shared by them.
        const auto failAll = [&](const QueueError& failure) {
            // Jobs that already have a failure keep it, as it names their own cause. Those marked
            // to go again are passed over because they get another commit.
            for (Job* job : batch) {
                if (!job->failure && !job->again) {
                    job->failure = OwnCopy(failure);
                }
            }
        };
        try {
            Connection& connection = lane.writer->link.Get();
            try {
                Transaction transaction(connection);
                for (Job* job : batch) {
                    if (batch.size() == 1 || job->alone) {
                        // Alone, or a write that fails only with the whole
                        // transaction: no savepoint of its own.
                        (*job->work)(*lane.writer);
                        // Set once the work has returned, so a job that failed and was rolled back
                        // does not cause a wake-up.
                        wake = wake || job->wakes;
                        continue;
                    }
                    // Kept until the commit (a release would cost a round trip):
                    // a later job's savepoint of the same name nests in it.
                    connection.Execute("SAVEPOINT job");
                    try {
                        (*job->work)(*lane.writer);
                        wake = wake || job->wakes;
                    } catch (const postgres::Error& failure) {
                        if (failure.ConnectionLost()) {
                            // Without a connection there is nothing to roll back to, and no later
                            // job can run either: the handler of the whole batch takes over.
                            throw;
                        }
                        // After an error PostgreSQL refuses further statements in the transaction
                        // until it is rolled back. Going back to the savepoint undoes this job
                        // alone and lets the earlier and later ones commit.
                        connection.Execute("ROLLBACK TO job");
                        // The job lost to a concurrent transaction. Its locks since the savepoint
                        // are released, the rest of the batch commits, and it runs again in a
                        // later commit, at most kMaxRetries times.
                        if (Retryable(failure) && job->retries < kMaxRetries) {
                            job->again = true;
                        } else {
                            job->failure = std::make_exception_ptr(
                                QueueError(std::string("the queue's database: ") + failure.what()));
                        }
                    } catch (const std::exception& failure) {
                        connection.Execute("ROLLBACK TO job");
                        // A failure of the job's own, such as NotToldBefore(), that running it
                        // again would not cure.
                        job->failure = std::make_exception_ptr(QueueError(failure.what()));
                    }
                }
                // Its id, to ask whether it committed when the connection
                // breaks during the COMMIT.
                txid = connection.Query("SELECT txid_current()").Text(0, 0);
                // A NOTIFY sent inside the transaction is delivered when that commits and dropped
                // when it rolls back, so no relay is woken for rows it cannot see.
                const std::string first = wake ? std::string("NOTIFY ") + kWorkChannel : "";
                if (commitForTest) {
                    commitForTest(connection, first.empty() ? "COMMIT" : first + "; COMMIT");
                } else {
                    transaction.Commit(first);
                }
                committed = true;
            } catch (const postgres::Error& failure) {
                if (failure.ConnectionLost()) {
                    // Dropped before the fate of the commit is asked, so that CommittedAfterAll()
                    // connects anew and does not ask on the broken connection.
                    lane.writer->link.Lost();
                    // An empty txid means the connection broke before the COMMIT was sent: nothing
                    // was kept and there is nothing to ask.
                    if (!txid.empty()) {
                        committed = CommittedAfterAll(*lane.writer, txid, failure);
                    }
                }
                if (committed) {
                    // The commit held: the batch's writes are kept.
                } else if (batch.size() == 1 && Retryable(failure) &&
                           batch[0]->retries < kMaxRetries) {
                    // A single job ran without a savepoint, so its deadlock surfaces here, with
                    // the whole transaction gone. It gets the same further tries as a job that was
                    // rolled back to a savepoint.
                    batch[0]->again = true;
                } else {
                    // Turns the error into the queue's kinds; the handler just below catches it
                    // and gives each remaining job a copy.
                    Throw(failure);
                }
            }
        } catch (const QueueError& failure) {
            failAll(failure);
        } catch (const std::exception& failure) {
            failAll(QueueError(failure.what()));
        }
        lock.lock();
        if (committed) {
            // Counts transactions and not writes: ten writes that shared a commit add one.
            ++lane.commits;
        }
        std::vector<Job*> again;
        for (Job* job : batch) {
            if (job->again) {
                job->again = false;
                ++job->retries;
                again.push_back(job);
            } else {
                // Set under the mutex: the owner, seeing it, returns and its Job is gone. Jobs
                // with a failure of their own are done as well.
                job->done = true;
            }
        }
        // Put in front, so jobs that have already lost a turn run before newer ones in the next
        // batch.
        lane.jobs.insert(lane.jobs.begin(), again.begin(), again.end());
        lane.committing = false;
        // Wakes all waiters: the owners of finished jobs return, and if jobs are left, the first
        // of the others to get the mutex runs the next commit.
        lane.done.notify_all();
        if (committed && wake) {
            // Wakes this process directly, without the way through the server. The lane's mutex is
            // still held here while Wake() takes workMutex_, so code holding workMutex_ must not
            // take a lane's mutex.
            Wake();
        }
    }
    // The job that another thread may have run reports here, on the thread that asked for it.
    if (mine.failure) {
        std::rethrow_exception(mine.failure);
    }
}

// Runs `read` on the connection all readers share, one reader at a time, apart from the writers'
// lanes so that a listing does not wait for a commit. No transaction is opened here, so two
// queries inside one `read` may see different commits.
template <class T>
T PostgresQueue::Read(const std::function<T(Link&)>& read) {
    std::lock_guard<std::mutex> lock(readerMutex_);
    try {
        // Connects first if need be; within the back-off this throws QueueUnavailable, which
        // passes the handler below unchanged.
        reader_->Get();
        return read(*reader_);
    } catch (const postgres::Error& failure) {
        if (failure.ConnectionLost()) {
            // Dropped so that the next read connects again. This read is not repeated: its caller
            // gets the error.
            reader_->Lost();
        }
        Throw(failure);
    }
}

std::uint64_t PostgresQueue::Commits() {
    std::uint64_t commits = 0;
    // The lanes are locked one after the other, so the sum may miss a commit that ends meanwhile.
    for (Lane* lane : {&main_, &intake_}) {
        std::lock_guard<std::mutex> lock(lane->mutex);
        commits += lane->commits;
    }
    return commits;
}

std::vector<Queued> PostgresQueue::Add(const std::vector<NewMessage>& batch, std::int64_t nowMs) {
    std::vector<Queued> answers;
    // A batch without keys is passed to Write() as `alone` and skips the savepoint. With keys it
    // takes the shared lock and may wait on other relays, so it gets a savepoint and can be rolled
    // back and tried again by itself.
    bool keyed = false;
    for (const NewMessage& message : batch) {
        keyed = keyed || !message.key.empty();
        // PostgreSQL's text cannot hold a NUL character. Checked before the write joins a shared
        // commit, where a failing keyless insert would take the other writes of the batch down
        // with it.
        for (const std::string* text : {&message.text, &message.summary, &message.route,
                                        &message.fallback, &message.key, &message.fingerprint}) {
            if (text->find('\0') != std::string::npos) {
                throw QueueError("a NUL character cannot be kept in the queue's database");
            }
        }
        for (const std::string& recipient : message.recipients) {
            if (recipient.find('\0') != std::string::npos) {
                throw QueueError("a NUL character cannot be kept in the queue's database");
            }
        }
    }
    Write(
        intake_,
        [&](Writer& w) {
            // Emptied first because the work may run a second time, which would otherwise append
            // to the answers of the first run.
            answers.clear();
            answers.reserve(batch.size());
            Connection& db = w.Db();
            if (nowMs - w.lastKeyPruneMs >= kKeyPruneEveryMs) {
                // Keys go after twice the promised time, 48 hours where kKeyKeptMs is 24, so a key
                // is still there for its full time although pruning runs about once an hour.
                db.Query("DELETE FROM idempotency_keys WHERE created_ms < $1",
                         Params().Add(nowMs - 2 * kKeyKeptMs));
                w.lastKeyPruneMs = nowMs;
            }
            bool locked = false;
            for (const NewMessage& message : batch) {
                if (!message.key.empty() && !locked) {
                    // Taken once before any key: two relays' commits never
                    // wait on each other's keys in opposite orders.
                    w.LockShared();
                    locked = true;
                }
                if (!message.key.empty()) {
                    // The key's row first: of requests with one key, in any
                    // relay, one makes it; the others wait for its commit
                    // and read its answer.
                    const bool mine =
                        db.Query(
                              "INSERT INTO idempotency_keys (key, created_ms, ids, fingerprint) "
                              "VALUES ($1, $2, '', $3) ON CONFLICT (key) DO NOTHING",
                              Params().Add(message.key).Add(nowMs).Add(message.fingerprint))
                            .Changed() != 0;
                    if (!mine) {
                        // Someone else made the key's row. It is locked and read, and
                        // AnswerToKept() decides: the first request's ids, a conflict, or nothing
                        // when the window has passed.
                        const std::optional<KeptKey> kept = ReadKey(
                            db.Query("SELECT ids, fingerprint, created_ms FROM idempotency_keys "
                                     "WHERE key = $1 FOR UPDATE",
                                     Params().Add(message.key)));
                        std::optional<Queued> answer =
                            kept ? AnswerToKept(*kept, message, nowMs) : std::nullopt;
                        if (answer) {
                            // A repeat or a conflict adds no rows, and its answer takes this
                            // message's place so that the answers stay in the order of the batch.
                            answers.push_back(std::move(*answer));
                            continue;
                        }
                    }
                }
                // Reached without a key, with a new key, or with a key past its window. In the
                // last case the kept row is reused and overwritten below.
                Queued queued;
                for (const std::string& recipient : message.recipients) {
                    queued.ids.push_back(w.InsertRow(recipient, message, nowMs));
                }
                // The original names one fallback row, the one made for the first recipient.
                if (message.fallbackOf != 0 && !queued.ids.empty()) {
                    w.LinkFallback(queued.ids.front(), message.fallbackOf);
                }
                if (!message.key.empty()) {
                    // The key's row was inserted with empty ids and gets them in the same
                    // transaction, so other relays do not see it half filled. Recipients queued as
                    // 7 and 8 are kept as "7,8". A later message of this batch with the same key
                    // already reads them.
                    db.Query(
                        "UPDATE idempotency_keys SET created_ms = $2, ids = $3, "
                        "fingerprint = $4 WHERE key = $1",
                        Params()
                            .Add(message.key)
                            .Add(nowMs)
                            .Add(JoinIds(queued.ids))
                            .Add(message.fingerprint));
                }
                answers.push_back(std::move(queued));
            }
        },
        true, !keyed);
    return answers;
}

// Gives the kept answer whatever its age or fingerprint; Add() is where the window and conflicts
// are decided.
std::optional<Queued> PostgresQueue::FindKey(const std::string& key) {
    return Read<std::optional<Queued>>([&](Link& link) -> std::optional<Queued> {
        const std::optional<KeptKey> kept = ReadKey(link.Get().Query(
            "SELECT ids, fingerprint, created_ms FROM idempotency_keys WHERE key = $1",
            Params().Add(key)));
        return kept ? std::optional<Queued>(kept->answer) : std::nullopt;
    });
}

// Decides what `request.claimant` may send next and marks it sending, within the caller's
// transaction. The shared lock taken below lasts until that commits, so the next relay's claim
// sees this one's tokens and charges. With `started` false the rows are reserved, and Advance()
// has to start them before they are sent.
Claim PostgresQueue::ClaimIn(Writer& w, const ClaimRequest& request, bool started) {
    const std::int64_t now = request.nowMs;
    Connection& db = w.Db();
    Claim claim;
    const std::string relay = RelayOf(request.claimant);
    // One decision at a time among all relays: the buckets and the cap are shared.
    // A member whose lease lapsed (or whose rows were reaped) claims
    // nothing until its next heartbeat.
    const Result member = db.Query(
        "SELECT pg_advisory_xact_lock($1), (SELECT reaped OR lease_until_ms <= $3 FROM members "
        "WHERE name = $2)",
        Params().Add(kSharedLock).Add(relay).Add(now));
    // An empty claim, with no rows and no holds. Rows claimed under a lapsed lease could be reaped
    // while they were being sent.
    if (member.Text(0, 1) == "t") {
        return claim;
    }
    const std::size_t dailyCap = rules_.limits.dailyCap;
    // At most once a minute. Older charges are outside the window and not counted below in any
    // case; deleting them keeps the table small.
    if (now - w.lastChargePruneMs >= 60000) {
        db.Query("DELETE FROM charges WHERE at_ms <= $1", Params().Add(now - kCapWindowMs));
        w.lastChargePruneMs = now;
    }
    std::size_t looked = 0;
    // A turn looks at the row due first and either claims its group and returns, or puts the group
    // on hold and tries the next one.
    for (;;) {
        // Rows locked by another transaction, say one that cancels them, are skipped and not
        // waited for. Rows past their expiry are left to Expire(), which tests the opposite side
        // of the same limit.
        std::vector<Delivery> first =
            ReadRows(db.Query(Select("WHERE state IN ('queued', 'held') AND due_ms <= $1 "
                                     "AND expires_ms > $1 ORDER BY due_ms, id LIMIT 1 "
                                     "FOR UPDATE SKIP LOCKED"),
                              Params().Add(now)));
        if (first.empty()) {
            return claim;
        }
        // Copied, because the vector they come from is moved from further down while both are
        // still needed.
        const std::string route = first.front().route;
        const std::string recipient = first.front().recipient;
        // A route without a rate has no bucket: none is read here and none is written below.
        const std::optional<Rate> rate =
            rules_.rateOf ? rules_.rateOf(route) : std::optional<Rate>();
        std::optional<Bucket> stored;
        if (rate) {
            const Result bucket = db.Query(
                "SELECT tokens, updated_ms FROM buckets WHERE route = $1 "
                "AND recipient = $2",
                Params().Add(route).Add(recipient));
            if (bucket.Rows() != 0) {
                stored = Bucket{bucket.Real(0, 0), bucket.Integer(0, 1)};
            }
        }
        // Stays empty without a daily cap. The charges are those of all relays, and a merged send
        // has one, so the cap counts SMS sends and not messages.
        std::optional<std::int64_t> capFree;
        if (dailyCap != 0) {
            const Result counted =
                db.Query("SELECT at_ms FROM charges WHERE at_ms > $1 ORDER BY at_ms",
                         Params().Add(now - kCapWindowMs));
            std::vector<std::int64_t> times;
            times.reserve(static_cast<std::size_t>(counted.Rows()));
            for (int r = 0; r < counted.Rows(); ++r) {
                times.push_back(counted.Integer(r, 0));
            }
            capFree = CapFreeMs(times, dailyCap);
        }
        const FloodVerdict verdict = Admit(rate, stored, dailyCap, capFree, now);
        std::vector<Delivery> rows = std::move(first);
        // Rows without a route are sent one by one. With a route, the held rows of the same
        // recipient and route join, those not yet due as well, except rows whose quiet hours have
        // not ended.
        if (!route.empty()) {
            std::vector<Delivery> held = ReadRows(db.Query(
                Select("WHERE recipient = $1 AND state = 'held' AND route = $2 "
                       "AND id <> $3 AND expires_ms > $4 AND held_until_ms <= $4 ORDER BY id "
                       "FOR UPDATE SKIP LOCKED"),
                Params().Add(recipient).Add(route).Add(rows.front().id).Add(now)));
            if (!verdict.send) {
                // When nothing may be sent, held rows that are not due yet already wait and keep
                // their time. Those that have come due are put off together with the first row.
                held.erase(std::remove_if(held.begin(), held.end(),
                                          [&](const Delivery& row) { return row.dueMs > now; }),
                           held.end());
            }
            std::move(held.begin(), held.end(), std::back_inserter(rows));
            // Oldest first in the merged text, which also makes the lowest id the head. If row 12
            // came due and 9 and 10 were held, the head is 9, and 10 and 12 are merged into it.
            std::sort(rows.begin(), rows.end(),
                      [](const Delivery& a, const Delivery& b) { return a.id < b.id; });
        }
        if (!verdict.send) {
            std::vector<std::int64_t> ids;
            for (const Delivery& row : rows) {
                ids.push_back(row.id);
                // Recorded when a row passes from queued to held. One that was held already is put
                // off again without another attempt, or its history would grow with every look.
                if (row.state == State::kQueued) {
                    w.AddAttempt(row.id, Attempt{now, "hold", 0, verdict.why});
                    claim.holds.push_back(
                        Hold{row.id, row.recipient, verdict.notBeforeMs, verdict.why});
                }
            }
            // The later due time is also what moves the loop on: the next turn must not find these
            // rows again, so notBeforeMs has to lie after `now`.
            db.Query(
                "UPDATE deliveries SET state = 'held', due_ms = $1 "
                "WHERE id = ANY($2::bigint[])",
                Params().Add(verdict.notBeforeMs).Add(IdArray(ids)));
            looked += rows.size();
            if (looked >= kMaxHoldsPerClaim) {
                // The holds made so far are returned and committed. `more` tells the caller that
                // due rows may remain and that an empty claim does not mean an empty queue.
                claim.more = true;
                return claim;
            }
            continue;
        }
        // Stores the bucket as Admit() left it. It commits together with the rows' new state, so a
        // rollback undoes both.
        if (rate) {
            db.Query(
                "INSERT INTO buckets (route, recipient, tokens, updated_ms) "
                "VALUES ($1, $2, $3, $4) ON CONFLICT (route, recipient) DO UPDATE SET "
                "tokens = excluded.tokens, updated_ms = excluded.updated_ms",
                Params()
                    .Add(route)
                    .Add(recipient)
                    .Add(verdict.bucket.tokens)
                    .Add(verdict.bucket.updatedMs));
        }
        const std::int64_t headId = rows.front().id;
        // One charge per SMS, under the head's id; merged rows have none, so GiveBackCharge()
        // finds nothing for them. `bucket` notes whether a token was taken. A row sent again
        // replaces its earlier charge.
        db.Query(
            "INSERT INTO charges (delivery, at_ms, bucket) VALUES ($1, $2, $3) "
            "ON CONFLICT (delivery) DO UPDATE SET at_ms = excluded.at_ms, "
            "bucket = excluded.bucket",
            Params().Add(headId).Add(now).Add(rate ? 1 : 0));
        std::vector<FloodMessage> messages;
        // The end of the claim as stored with the rows. Reaping goes by the relay's own lease in
        // `members` and does not look at this time.
        const std::int64_t until = now + request.leaseMs;
        std::vector<std::int64_t> merged;
        for (Delivery& row : rows) {
            // The state each row had before the claim, in the order of claim.rows; the row itself
            // is changed just below.
            claim.before.push_back(row.state);
            // The copies get the same changes as the UPDATE below makes, so the caller sees the
            // rows as they will be committed without reading them again.
            row.mergedInto = row.id == headId ? 0 : headId;
            row.state = State::kSending;
            row.claimedBy = request.claimant;
            row.claimedUntilMs = until;
            if (row.mergedInto != 0) {
                merged.push_back(row.id);
            }
            messages.push_back(FloodMessage{row.text, row.summary});
        }
        // One round trip for two tables: the relay's count of claims goes up with the claim it
        // counts. The head gets merged_into 0 and the others the head's id, clearing whatever an
        // earlier send left there.
        db.Query(
            "WITH member AS (UPDATE members SET claims = claims + 1 WHERE name = $6) "
            "UPDATE deliveries SET state = 'sending', claimed_by = $1, claimed_until_ms = $2, "
            "merged_into = CASE WHEN id = $3 THEN 0 ELSE $3 END, started = $5, relay = $6 "
            "WHERE id = ANY($4::bigint[])",
            Params()
                .Add(request.claimant)
                .Add(until)
                .Add(headId)
                .Add(IdArray([&] {
                    std::vector<std::int64_t> ids{headId};
                    ids.insert(ids.end(), merged.begin(), merged.end());
                    return ids;
                }()))
                .Add(started)
                .Add(relay));
        // A single message without a limit on parts goes out as written. With a limit even one
        // message passes through Merge(), which reports in `cut` whether it had to shorten it.
        if (rows.size() == 1 && rules_.limits.maxParts == 0) {
            claim.text = rows.front().text;
        } else {
            MergedText text = Merge(messages, rules_.limits.maxParts);
            claim.text = std::move(text.text);
            claim.cut = text.cut;
        }
        claim.rows = std::move(rows);
        return claim;
    }
}

// Claims in a commit of its own, for a sender that has nothing to record. Rows are returned once
// the commit holds; `decided`, if given, hears of them earlier, while the transaction is still
// open.
Claim PostgresQueue::ClaimSend(const ClaimRequest& request) {
    Claim claim;
    bool told = false;
    Write(
        [&](Writer& w) {
            NotToldBefore(told);
            claim = ClaimIn(w, request);
            if (request.decided) {
                // Set before the call, so a callback that throws counts as told. The flag lives
                // outside the transaction, and a second run stops at NotToldBefore() instead of
                // perhaps choosing other rows.
                told = true;
                request.decided(claim);
            }
        },
        false);
    return claim;
}

Recorded PostgresQueue::RecordSends(const std::string& claimant,
                                    const std::vector<SendRecord>& records,
                                    const std::optional<ClaimRequest>& next) {
    SenderWrite write;
    write.records = records;
    write.next = next;
    return Advance(claimant, write);
}

// One commit for all a sender has to say: results first, then rows it starts, then the next claim,
// then a reservation. The order matters, as tokens and charges given back by failed sends are
// already free when the claims decide.
Recorded PostgresQueue::Advance(const std::string& claimant, const SenderWrite& write) {
    Recorded recorded;
    bool told = false;
    Write(
        [&](Writer& w) {
            NotToldBefore(told);
            recorded = Recorded{};
            for (const SendRecord& record : write.records) {
                const Outcome& outcome = record.outcome;
                // Attempts of kind "send" raise `tries`; a result recorded under another kind
                // leaves the count alone.
                if (!w.RecordSend(claimant, record.id, outcome, outcome.attempt.kind == "send",
                                  outcome.attempt)) {
                    // The row is no longer this claimant's, for instance because its lease lapsed
                    // and the row was reaped. Nothing was written for it and the caller is told.
                    recorded.lost.push_back(record.id);
                    continue;
                }
                // These two ends bring no delivery report that could ask for the fallback later,
                // so it is queued with the result.
                if (outcome.state == State::kUnknown || outcome.state == State::kRefused) {
                    w.QueueFallback(record.id, outcome.attempt.atMs, recorded.fallbacks);
                }
                // A send that did not go out gives back its token and its place under the cap. An
                // unknown one keeps them, since it may have been sent.
                if (!GoneOut(outcome.state)) {
                    GiveBackCharge(w, record.id);
                }
            }
            for (const std::int64_t id : write.starting) {
                // Starts a reserved row if this claimant still holds it. Once started, the row
                // becomes unknown when its relay lapses; before that it goes back to the queue.
                // The start must therefore be committed before the exchange begins.
                const Result started = w.Db().Query(
                    "UPDATE deliveries SET started = true WHERE id = $1 AND state = 'sending' "
                    "AND claimed_by = $2 AND NOT started",
                    Params().Add(id).Add(claimant));
                if (started.Changed() == 0) {
                    // The reservation is gone, so the row may by now belong to another sender. The
                    // caller must not send it.
                    recorded.notStarted.push_back(id);
                }
            }
            if (write.next) {
                recorded.next = ClaimIn(w, *write.next);
                if (write.next->decided) {
                    told = true;
                    write.next->decided(recorded.next);
                }
            }
            // After `next`, which has already marked its rows sending, so both cannot get the same
            // row. The rows are stored with `started` false.
            if (write.reserve) {
                recorded.reserved = ClaimIn(w, *write.reserve, false);
                if (write.reserve->decided) {
                    told = true;
                    write.reserve->decided(recorded.reserved);
                }
            }
        },
        false);
    return recorded;
}

// Undoes what a claim took for row `id`: its place under the daily cap and, if it took one, its
// bucket's token.
void PostgresQueue::GiveBackCharge(Writer& w, std::int64_t id) {
    Connection& db = w.Db();
    // Buckets are read, changed and written back in separate statements, so no claim may run in
    // between.
    w.LockShared();
    // The deleted charge is the proof that there is something to give back. A second call for the
    // same row, or one for a merged row, finds none and returns without adding a token.
    const Result charged = db.Query(
        "DELETE FROM charges c USING deliveries d WHERE c.delivery = $1 AND d.id = c.delivery "
        "RETURNING c.bucket, d.route, d.recipient",
        Params().Add(id));
    if (charged.Rows() == 0) {
        return;
    }
    const bool tookToken = charged.Integer(0, 0) != 0;
    const std::string route = charged.Text(0, 1);
    const std::string recipient = charged.Text(0, 2);
    // The rate is that of the current rules. If the route has none any more, the bucket stays as
    // it is, and the place under the cap is free all the same.
    const std::optional<Rate> rate =
        tookToken && rules_.rateOf ? rules_.rateOf(route) : std::optional<Rate>();
    if (!rate) {
        return;
    }
    const Result bucket =
        db.Query("SELECT tokens, updated_ms FROM buckets WHERE route = $1 AND recipient = $2",
                 Params().Add(route).Add(recipient));
    // A bucket that is not there is not made: there is nothing to add the token to.
    if (bucket.Rows() != 0) {
        const Bucket back = GiveBack(Bucket{bucket.Real(0, 0), bucket.Integer(0, 1)}, *rate);
        db.Query(
            "UPDATE buckets SET tokens = $3, updated_ms = $4 WHERE route = $1 "
            "AND recipient = $2",
            Params().Add(route).Add(recipient).Add(back.tokens).Add(back.updatedMs));
    }
}

// Takes rows for a report query by moving their due time on; no claimant is stored. If the reader
// dies, the rows simply come due again after the lease.
std::vector<Delivery> PostgresQueue::ClaimReports(std::int64_t nowMs, std::int64_t leaseMs,
                                                  std::size_t limit) {
    std::vector<Delivery> claimed;
    Write(
        [&](Writer& w) {
            // Only heads are asked about: the rows merged into one share its SMS, and
            // RecordReports() passes its report on to them. Rows another relay is just claiming
            // are skipped.
            claimed = ReadRows(
                w.Db().Query(Select("WHERE state = 'accepted' AND due_ms <= $1 AND merged_into = 0 "
                                    "ORDER BY due_ms, id LIMIT $2 FOR UPDATE SKIP LOCKED"),
                             Params().Add(nowMs).Add(limit)));
            std::vector<std::int64_t> ids;
            for (Delivery& row : claimed) {
                // With nowMs 1000 and a lease of 30000 the row is next due at 31000, in the copy
                // as in the table.
                row.dueMs = nowMs + leaseMs;
                ids.push_back(row.id);
            }
            if (!ids.empty()) {
                w.Db().Query("UPDATE deliveries SET due_ms = $1 WHERE id = ANY($2::bigint[])",
                             Params().Add(nowMs + leaseMs).Add(IdArray(ids)));
            }
        },
        false);
    return claimed;
}

// Records report queries in one commit. A report that is not final sets the next query's time; a
// final one also settles the merged rows, and a failed delivery queues the fallbacks.
std::vector<FallbackQueued> PostgresQueue::RecordReports(const std::vector<ReportRecord>& reports) {
    std::vector<FallbackQueued> fallbacks;
    bool notDelivered = false;
    for (const ReportRecord& report : reports) {
        // Fallbacks are the new work this write can bring, and they come from failed deliveries,
        // so other reports do not wake anyone.
        notDelivered = notDelivered || report.outcome.state == State::kNotDelivered;
    }
    Write(
        [&](Writer& w) {
            fallbacks.clear();
            Connection& db = w.Db();
            for (const auto& [id, outcome] : reports) {
                // The condition on the state makes a second or late report harmless: a row that
                // already has its final state is not changed, and the `continue` below keeps it
                // from getting another attempt.
                const Result changed = db.Query(
                    "UPDATE deliveries SET state = $1, due_ms = $2, tries = tries + 1, "
                    "report = CASE WHEN $3::text = '' THEN report ELSE $3 END "
                    "WHERE id = $4 AND state = 'accepted'",
                    Params()
                        .Add(StateWord(outcome.state))
                        .Add(outcome.dueMs)
                        .Add(outcome.report)
                        .Add(id));
                if (changed.Changed() == 0) {
                    continue;
                }
                w.AddAttempt(id, outcome.attempt);
                if (IsFinal(outcome.state)) {
                    // Must come before the UPDATE that follows. It picks the merged rows by their
                    // state 'accepted', and afterwards none would be left to pick.
                    db.Query(
                        "INSERT INTO attempts (delivery, at_ms, kind, code, error) "
                        "SELECT id, $2, 'report', $3, $4 FROM deliveries "
                        "WHERE merged_into = $1 AND state = 'accepted' ORDER BY id",
                        Params()
                            .Add(id)
                            .Add(outcome.attempt.atMs)
                            .Add(static_cast<int>(outcome.attempt.code))
                            .Add("the report of #" + std::to_string(id)));
                    // One SMS carried all these texts, so its report holds for each of them.
                    db.Query(
                        "UPDATE deliveries SET state = $2, report = $3 "
                        "WHERE merged_into = $1 AND state = 'accepted'",
                        Params().Add(id).Add(StateWord(outcome.state)).Add(outcome.report));
                }
                if (outcome.state == State::kNotDelivered) {
                    // Each message may have a fallback of its own, so the merged rows are asked as
                    // well as the head. With 10 and 12 merged into 9, QueueFallback() runs for 9,
                    // 10 and 12 and skips those without a fallback or with one already queued.
                    std::vector<std::int64_t> ids{id};
                    const Result merged =
                        db.Query("SELECT id FROM deliveries WHERE merged_into = $1 ORDER BY id",
                                 Params().Add(id));
                    for (int r = 0; r < merged.Rows(); ++r) {
                        ids.push_back(merged.Integer(r, 0));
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

// Catches fallbacks that no recorded result has queued: accepted rows without a final report in
// time, and rows whose end was recorded elsewhere, as when ReapIn() makes them unknown.
std::vector<FallbackQueued> PostgresQueue::AddMissingFallbacks(std::int64_t nowMs) {
    std::vector<FallbackQueued> fallbacks;
    Write(
        [&](Writer& w) {
            fallbacks.clear();
            // An accepted row must have waited its fallback_after_ms: accepted at 1000 with 60000,
            // it is picked from 61000 on. The other states are ends and are picked at once. At
            // most 256 rows per call; the rest stay for the next.
            const std::vector<Delivery> rows = ReadRows(w.Db().Query(
                Select("WHERE fallback <> '' AND fallback_id = 0 AND fallback_of = 0 "
                       "AND state IN ('accepted', 'not_delivered', 'unknown', 'refused') "
                       "AND (state <> 'accepted' OR accepted_ms + fallback_after_ms <= $1) "
                       "ORDER BY id LIMIT 256 FOR UPDATE SKIP LOCKED"),
                Params().Add(nowMs)));
            for (const Delivery& row : rows) {
                w.QueueFallback(row.id, nowMs, fallbacks);
            }
        },
        false);
    // Write() was told not to wake, as most calls may find nothing. This wakes the waiters of this
    // process and sends no notification to other relays.
    if (!fallbacks.empty()) {
        Wake();
    }
    return fallbacks;
}

// Setting due_ms to the creation time, not to now, keeps the order of the queue, as claims go by
// due_ms first. `tries > 0` picks rows that wait after a failed send.
std::size_t PostgresQueue::SendWaitingNow(std::int64_t nowMs) {
    return MakeDue(
        "UPDATE deliveries SET due_ms = created_ms WHERE state = 'queued' AND tries > 0 "
        "AND due_ms > $1",
        nowMs);
}

std::size_t PostgresQueue::LookAgainAtHeld(std::int64_t nowMs) {
    // What flood control holds, never what waits for its quiet hours' end.
    return MakeDue(
        "UPDATE deliveries SET due_ms = $1 WHERE state = 'held' AND due_ms > $1 "
        "AND held_until_ms <= $1",
        nowMs);
}

// Runs an update whose one parameter is nowMs and returns how many rows it changed.
std::size_t PostgresQueue::MakeDue(const char* update, std::int64_t nowMs) {
    std::size_t changed = 0;
    Write(
        [&](Writer& w) {
            changed = static_cast<std::size_t>(w.Db().Query(update, Params().Add(nowMs)).Changed());
        },
        false);
    // Senders may be asleep until a due time that no longer holds. Nobody is woken when no row
    // changed.
    if (changed != 0) {
        Wake();
    }
    return changed;
}

// Deletes finished rows made before `beforeMs`, at most `limit` in one commit, and keys by a
// cutoff of their own.
Pruned PostgresQueue::Prune(std::int64_t beforeMs, std::int64_t keysBeforeMs, std::size_t limit) {
    Pruned pruned;
    Write(
        [&](Writer& w) {
            pruned = Pruned{};
            Connection& db = w.Db();
            // Only rows made before `beforeMs` (created_ms is checked again below).
            const std::int64_t last = LastIdMadeBefore(db, beforeMs);
            std::vector<std::int64_t> ids;
            for (const State state : kAllStates) {
                // Rows that still wait or are being sent stay, however old. The check on the limit
                // also keeps `limit - ids.size()` below from wrapping around.
                if (state == State::kQueued || state == State::kHeld || state == State::kSending ||
                    ids.size() >= limit) {
                    continue;
                }
                // One query per state, so that the index on (state, id) serves both the filter and
                // the order. Each asks for no more than is left of the limit.
                const Result prunable = db.Query(
                    "SELECT id FROM deliveries WHERE state = $1 AND id <= $2 AND created_ms < $3 "
                    "ORDER BY id LIMIT $4 FOR UPDATE SKIP LOCKED",
                    Params().Add(StateWord(state)).Add(last).Add(beforeMs).Add(limit - ids.size()));
                for (int r = 0; r < prunable.Rows(); ++r) {
                    ids.push_back(prunable.Integer(r, 0));
                }
            }
            if (!ids.empty()) {
                const std::string array = IdArray(ids);
                // The schema has no foreign keys, so nothing removes attempts and charges along
                // with their row; left behind they would stay as orphans.
                db.Query("DELETE FROM attempts WHERE delivery = ANY($1::bigint[])",
                         Params().Add(array));
                db.Query("DELETE FROM charges WHERE delivery = ANY($1::bigint[])",
                         Params().Add(array));
                db.Query("DELETE FROM deliveries WHERE id = ANY($1::bigint[])",
                         Params().Add(array));
            }
            pruned.rows = ids.size();
            // A full batch may mean there is more to delete. It can also have been the exact rest,
            // in which case the next call finds nothing.
            pruned.more = ids.size() >= limit;
            pruned.keys = static_cast<std::size_t>(
                db.Query("DELETE FROM idempotency_keys WHERE created_ms < $1",
                         Params().Add(keysBeforeMs))
                    .Changed());
        },
        false);
    return pruned;
}

// Moves stored times by `stepMs`, so that waits keep their length after the clock was stepped.
// With a step of 3600000 a row due at 5000 becomes due at 3605000.
void PostgresQueue::ShiftTimes(std::int64_t stepMs) {
    Write(
        [&](Writer& w) {
            Connection& db = w.Db();
            // Keeps claims out while rows, buckets and charges are moved one table after the
            // other, since a claim compares all three with one `now`.
            w.LockShared();
            // Zero means "not set" in accepted_ms, claimed_until_ms and held_until_ms and must
            // stay zero, or a row would look accepted, claimed or held. Rows in a final state keep
            // their times as recorded.
            db.Query(
                "UPDATE deliveries SET due_ms = due_ms + $1, expires_ms = expires_ms + $1, "
                "created_ms = created_ms + $1, "
                "accepted_ms = CASE WHEN accepted_ms = 0 THEN 0 ELSE accepted_ms + $1 END, "
                "claimed_until_ms = "
                "CASE WHEN claimed_until_ms = 0 THEN 0 ELSE claimed_until_ms + $1 END, "
                "held_until_ms = CASE WHEN held_until_ms = 0 THEN 0 ELSE held_until_ms + $1 END "
                "WHERE state IN ('queued', 'held', 'sending', 'accepted')",
                Params().Add(stepMs));
            for (const char* sql : {"UPDATE buckets SET updated_ms = updated_ms + $1",
                                    "UPDATE charges SET at_ms = at_ms + $1",
                                    "UPDATE idempotency_keys SET created_ms = created_ms + $1"}) {
                db.Query(sql, Params().Add(stepMs));
            }
        },
        false);
}

// The limit is inclusive here and exclusive in ClaimIn(): at expires_ms == nowMs a row expires and
// can no longer be claimed, so a row is never open to both.
std::vector<Delivery> PostgresQueue::Expire(std::int64_t nowMs) {
    std::vector<Delivery> rows;
    Write(
        [&](Writer& w) {
            rows = ReadRows(
                w.Db().Query(Select("WHERE state IN ('queued', 'held') AND expires_ms <= $1 "
                                    "ORDER BY id FOR UPDATE SKIP LOCKED"),
                             Params().Add(nowMs)));
            // The returned rows are as read, still with the state they had before they expired.
            for (const Delivery& row : rows) {
                w.SetState(row.id, State::kExpired);
                w.AddAttempt(row.id, Attempt{nowMs, "expire", 0, "past its expiry, never sent"});
            }
        },
        false);
    return rows;
}

// Settles the sending rows of relays that are gone. What was reserved but not started returns to
// the queue; what was started becomes unknown and is returned.
std::vector<Delivery> PostgresQueue::ReapIn(Writer& w, std::int64_t nowMs) {
    Connection& db = w.Db();
    // The claims' lock first, as a claim takes it before a member's row.
    w.LockShared();
    // The lapsed members stay lapsed until this commit: a heartbeat of
    // theirs meanwhile waits, then finds itself reaped.
    db.Query("SELECT name FROM members WHERE lease_until_ms <= $1 ORDER BY name FOR UPDATE",
             Params().Add(nowMs));
    std::vector<bool> started;
    // Also takes rows whose relay has no entry in `members`, and those of a relay reaped earlier
    // that has not reported since.
    std::vector<Delivery> sending =
        ReadRows(db.Query(Select("WHERE state = 'sending' AND NOT EXISTS (SELECT 1 FROM members m "
                                 "WHERE m.name = deliveries.relay AND m.lease_until_ms > $1 "
                                 "AND NOT m.reaped) ORDER BY id FOR UPDATE SKIP LOCKED"),
                          Params().Add(nowMs)),
                 &started);
    std::vector<Delivery> unknown;
    std::set<std::string> relays;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        const Delivery& row = sending[i];
        relays.insert(RelayOf(row.claimedBy));
        // `started` comes from ReadRows() in the same order as the rows. This flag alone decides
        // whether a second send is harmless.
        if (!started[i]) {
            // Reserved ahead of an exchange that never started: nothing went out.
            Outcome again;
            again.state = State::kQueued;
            again.dueMs = row.dueMs;
            again.attempt.atMs = nowMs;
            // Goes through RecordSend() for its rules on merged rows: the head is queued again and
            // the rows merged into it become held. It does not count as a try, and the old due
            // time keeps the row's place.
            w.RecordSend(
                row.claimedBy, row.id, again, false,
                Attempt{nowMs, "restart", 0, "its relay stopped before sending it: never sent"});
            GiveBackCharge(w, row.id);
            continue;
        }
        // Its claimant is kept: a late acceptance of its own is still recorded.
        db.Query("UPDATE deliveries SET state = 'unknown' WHERE id = $1", Params().Add(row.id));
        w.AddAttempt(row.id, Attempt{nowMs, "restart", 0,
                                     "its relay stopped while sending: it may have been sent"});
        unknown.push_back(row);
    }
    // Marked per relay once its rows are settled. ClaimIn() then refuses that relay's claims, and
    // its next Heartbeat() learns of it and clears the mark.
    for (const std::string& relay : relays) {
        db.Query("UPDATE members SET reaped = true WHERE name = $1 AND lease_until_ms <= $2",
                 Params().Add(relay).Add(nowMs));
    }
    return unknown;
}

std::vector<Delivery> PostgresQueue::ReapLapsed(std::int64_t nowMs) {
    std::vector<Delivery> rows;
    // Wakes senders, as reserved rows may have returned to the queue.
    Write([&](Writer& w) { rows = ReapIn(w, nowMs); }, true);
    return rows;
}

// The database may be shared with relays that are running, so rows left sending are judged by
// their relay's lease. Starting one relay does not touch the sends of another whose lease still
// runs.
std::vector<Delivery> PostgresQueue::RecoverSending(std::int64_t nowMs) {
    return ReapLapsed(nowMs);
}

// Renews the relay's lease, adding the relay at its first call. False means its rows were reaped
// since the last heartbeat, so what it held as sending is no longer its own.
bool PostgresQueue::Heartbeat(const std::string& relay, std::int64_t nowMs, std::int64_t leaseMs) {
    bool kept = true;
    Write(
        [&](Writer& w) {
            Connection& db = w.Db();
            // Waits for a reaping that has this member locked, then reads its mark. Without the
            // lock the mark could be set between this read and the update, and be cleared unseen.
            const Result before = db.Query("SELECT reaped FROM members WHERE name = $1 FOR UPDATE",
                                           Params().Add(relay));
            // A relay not seen before has lost nothing, so it counts as kept.
            kept = before.Rows() == 0 || before.Text(0, 0) != "t";
            // Clearing `reaped` together with the new lease is what allows the relay to claim
            // again. started_ms and the count of claims stay from the first insert.
            db.Query(
                "INSERT INTO members (name, started_ms, heartbeat_ms, lease_until_ms) "
                "VALUES ($1, $2, $2, $3) ON CONFLICT (name) DO UPDATE SET "
                "heartbeat_ms = excluded.heartbeat_ms, "
                "lease_until_ms = excluded.lease_until_ms, reaped = false",
                Params().Add(relay).Add(nowMs).Add(nowMs + leaseMs));
        },
        false);
    return kept;
}

// Lists relays by name, with those whose lease ended within the last kMembersShownMs, so that a
// stopped relay can still be seen.
std::vector<Member> PostgresQueue::Members(std::int64_t nowMs) {
    return Read<std::vector<Member>>([&](Link& link) {
        const Result found = link.Get().Query(
            "SELECT name, started_ms, heartbeat_ms, lease_until_ms, claims FROM members "
            "WHERE lease_until_ms >= $1 ORDER BY name",
            Params().Add(nowMs - kMembersShownMs));
        std::vector<Member> members;
        for (int r = 0; r < found.Rows(); ++r) {
            members.push_back(Member{found.Text(r, 0), found.Integer(r, 1), found.Integer(r, 2),
                                     found.Integer(r, 3), found.Integer(r, 4)});
        }
        return members;
    });
}

// True while this relay is the one that does the housekeeping. Meant to be called again and again:
// each call either checks that the lock is still held or tries to get it, without waiting.
bool PostgresQueue::TryLead() {
    std::lock_guard<std::mutex> lock(leadMutex_);
    try {
        Connection& connection = lead_->Get();
        // The lock lasts as long as its session, so an answer on the same connection proves it is
        // still held. Asking for the lock again would succeed too, but stack a second hold on it.
        if (leads_) {
            connection.Query("SELECT 1");
            return true;
        }
        leads_ = connection.Query("SELECT pg_try_advisory_lock($1)", Params().Add(kLeadLock))
                     .Text(0, 0) == "t";
        return leads_;
    } catch (const postgres::Error&) {
        // The lock went with the connection.
        lead_->Lost();
    } catch (const QueueError&) {
    }
    // Also reached when no connection could be made. Better to report no lead than to let two
    // relays believe they have it.
    leads_ = false;
    return false;
}

// Counts held rows too, since flood control has to look at them again when they come due. The time
// may already have passed.
std::optional<std::int64_t> PostgresQueue::NextDue() {
    return Read<std::optional<std::int64_t>>([&](Link& link) {
        const Result next = link.Get().Query(
            "SELECT due_ms FROM deliveries WHERE state IN ('queued', 'held') "
            "ORDER BY due_ms, id LIMIT 1");
        return next.Rows() != 0 ? std::optional<std::int64_t>(next.Integer(0, 0)) : std::nullopt;
    });
}

std::optional<Delivery> PostgresQueue::Find(std::int64_t id) {
    return Read<std::optional<Delivery>>([&](Link& link) -> std::optional<Delivery> {
        Connection& db = link.Get();
        std::vector<Delivery> rows = ReadRows(db.Query(Select("WHERE id = $1"), Params().Add(id)));
        if (rows.empty()) {
            return std::nullopt;
        }
        // Attempts are read in the order they were written; a row without any is returned with an
        // empty list.
        const Result attempts = db.Query(
            "SELECT at_ms, kind, code, error FROM attempts WHERE delivery = $1 ORDER BY seq",
            Params().Add(id));
        for (int r = 0; r < attempts.Rows(); ++r) {
            rows.front().attempts.push_back(
                Attempt{attempts.Integer(r, 0), attempts.Text(r, 1),
                        static_cast<std::int32_t>(attempts.Integer(r, 2)), attempts.Text(r, 3)});
        }
        return rows.front();
    });
}

// Newest first by id. Each mix of filters has a statement of its own, so that it can use the index
// made for it.
std::vector<Delivery> PostgresQueue::List(const ListFilter& filter) {
    return Read<std::vector<Delivery>>([&](Link& link) {
        Connection& db = link.Get();
        // $2: the last id made before $3 (the rows made since $3 follow it).
        const std::int64_t before = filter.sinceMs == 0 ? 0 : LastIdMadeBefore(db, filter.sinceMs);
        // $1 to $3 mean the same in all four statements and the filters take $4 and $5. With both
        // filters the text reads "WHERE state = $4 AND recipient_key = $5 AND id > $2 ...".
        // created_ms is tested again because the bound by id is approximate.
        const std::string rest = " id > $2 AND created_ms >= $3 ORDER BY id DESC LIMIT $1";
        Params params;
        params.Add(filter.limit).Add(before).Add(filter.sinceMs);
        if (filter.state && !filter.recipient.empty()) {
            // Compared by RecipientKey(), as stored by InsertRow(), so the number given need not
            // be written as in the row.
            return ReadRows(db.Query(Select("WHERE state = $4 AND recipient_key = $5 AND" + rest),
                                     params.Add(StateWord(*filter.state))
                                         .Add(messaging::RecipientKey(filter.recipient))));
        }
        if (filter.state) {
            return ReadRows(db.Query(Select("WHERE state = $4 AND" + rest),
                                     params.Add(StateWord(*filter.state))));
        }
        if (!filter.recipient.empty()) {
            return ReadRows(db.Query(Select("WHERE recipient_key = $4 AND" + rest),
                                     params.Add(messaging::RecipientKey(filter.recipient))));
        }
        return ReadRows(db.Query(Select("WHERE" + rest), params));
    });
}

Depth PostgresQueue::Measure() {
    return Read<Depth>([&](Link& link) {
        Connection& db = link.Get();
        Depth depth;
        // A slot alone means nothing and may be negative. If a row is queued through a server
        // process on slot 3 and claimed through one on slot 5, 'queued' has +1 in slot 3 and -1 in
        // slot 5, which add up to 0.
        const Result counts = db.Query("SELECT state, sum(n) FROM state_counts GROUP BY state");
        for (int r = 0; r < counts.Rows(); ++r) {
            // A state word this program does not know is left out of the counts instead of being
            // added to another state.
            if (const std::optional<State> state = StateFromWord(counts.Text(r, 0))) {
                depth.byState[static_cast<int>(*state)] = counts.Integer(r, 1);
            }
        }
        depth.pending =
            depth.Of(State::kQueued) + depth.Of(State::kHeld) + depth.Of(State::kSending);
        // For queued and sending rows the lowest id stands for the oldest, which the index on
        // (state, id) finds without reading them all.
        const Result oldest = db.Query(
            "SELECT min(created_ms) FROM ("
            "(SELECT created_ms FROM deliveries WHERE state = 'queued' ORDER BY id LIMIT 1) "
            "UNION ALL "
            // A row held for quiet hours waits from their end: the held
            // ones (few, by their index) are each looked at.
            "(SELECT min(greatest(created_ms, held_until_ms)) FROM deliveries "
            "WHERE state = 'held') "
            "UNION ALL "
            "(SELECT created_ms FROM deliveries WHERE state = 'sending' ORDER BY id LIMIT 1)"
            ") pending");
        // Zero when nothing is pending.
        depth.oldestPendingMs = oldest.OptionalInteger(0, 0).value_or(0);
        return depth;
    });
}

// The frame of an operator's action on one row: lock it, ask `whyNot`, then run `act` in the same
// transaction. The row cannot change between the check and the action.
Acted PostgresQueue::Act(std::int64_t id, std::optional<std::string> (*whyNot)(const Delivery&),
                         const std::function<void(Writer&, Acted&)>& act, bool wakes) {
    Acted acted;
    Write(
        [&](Writer& w) {
            acted = Acted{};
            // Locked: a sender's claim of another relay waits, or skips it.
            std::vector<Delivery> rows =
                ReadRows(w.Db().Query(Select("WHERE id = $1 FOR UPDATE"), Params().Add(id)));
            // No such row: `acted` goes back as it was made, with neither a refusal nor a change.
            if (rows.empty()) {
                return;
            }
            acted.row = std::move(rows.front());
            // Kept apart because `act` may change the state in acted.row to the new one.
            acted.before = acted.row.state;
            if (const std::optional<std::string> why = whyNot(acted.row)) {
                acted.result = Acted::Result::kRefused;
                acted.why = *why;
                return;
            }
            // An exception from here undoes all the action wrote, and Write() hands it to the
            // caller.
            act(w, acted);
            acted.result = Acted::Result::kDone;
        },
        wakes);
    return acted;
}

Acted PostgresQueue::Cancel(std::int64_t id, std::int64_t nowMs) {
    return Act(
        id, WhyNotCancellable,
        [&](Writer& w, Acted& acted) {
            // Act() holds the row locked, so the condition on the state repeats what was checked
            // and guards the change itself.
            w.Db().Query(
                "UPDATE deliveries SET state = 'cancelled' WHERE id = $1 "
                "AND state IN ('queued', 'held')",
                Params().Add(id));
            w.AddAttempt(id, CancelAttempt(nowMs));
            acted.row.state = State::kCancelled;
        },
        false);
}

// Makes a new row from the old one and links the two, leaving the old one's state as it is. The
// commit wakes senders for the new row.
Acted PostgresQueue::Resend(std::int64_t id, std::int64_t nowMs) {
    return Act(
        id, WhyNotResendable,
        [&](Writer& w, Acted& acted) {
            acted.newId = w.InsertRow(acted.row.recipient, ResendMessage(acted.row), nowMs);
            // Sets both links in one statement: with old row 4 and new row 9, row 4 gets resent_as
            // 9 and row 9 gets resend_of 4. The ELSE branches keep the other column of each row.
            w.Db().Query(
                "UPDATE deliveries SET "
                "resent_as = CASE WHEN id = $1 THEN $2 ELSE resent_as END, "
                "resend_of = CASE WHEN id = $2 THEN $1 ELSE resend_of END "
                "WHERE id IN ($1, $2)",
                Params().Add(id).Add(acted.newId));
            // Both histories tell of the resend, so it can be followed from either row.
            w.AddAttempt(id, ResendAttempt(nowMs, acted.newId));
            w.AddAttempt(acted.newId, ResentFromAttempt(nowMs, id));
            acted.row.resentAs = acted.newId;
        },
        true);
}

// Joins two sources by route and recipient: the stored buckets and the rows now held. A pair may
// be in one of them and not in the other.
std::vector<BucketState> PostgresQueue::Buckets() {
    return Read<std::vector<BucketState>>([&](Link& link) {
        Connection& db = link.Get();
        BucketStates states;
        const Result buckets = db.Query("SELECT route, recipient, tokens, updated_ms FROM buckets");
        for (int r = 0; r < buckets.Rows(); ++r) {
            states.Kept(buckets.Text(r, 0), buckets.Text(r, 1),
                        Bucket{buckets.Real(r, 2), buckets.Integer(r, 3)});
        }
        // For each pair, how many rows are held and when the first of them is looked at again.
        const Result held = db.Query(
            "SELECT route, recipient, count(*), min(due_ms) FROM deliveries WHERE state = 'held' "
            "GROUP BY route, recipient");
        for (int r = 0; r < held.Rows(); ++r) {
            states.Held(held.Text(r, 0), held.Text(r, 1), held.Integer(r, 2), held.Integer(r, 3));
        }
        return states.Sorted();
    });
}

// To be read before looking for work. Passed to WaitForWork() afterwards, it makes that return at
// once if work arrived in between, so no wake-up is lost.
std::uint64_t PostgresQueue::WorkSeen() {
    std::lock_guard<std::mutex> lock(workMutex_);
    return work_;
}

void PostgresQueue::WaitForWork(std::uint64_t seen, std::int64_t atMostMs) {
    std::unique_lock<std::mutex> lock(workMutex_);
    // A negative time counts as 0. The wait also ends when the queue is being destroyed, so a
    // return does not prove that there is work.
    workChanged_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(atMostMs, 0)),
                          [&] { return work_ != seen || stopping_; });
}

void PostgresQueue::Wake() {
    std::lock_guard<std::mutex> lock(workMutex_);
    // A counter and not a flag: several waiters compare it with what they saw themselves, and none
    // can use up a wake-up meant for another.
    ++work_;
    workChanged_.notify_all();
}

void PostgresQueue::Listen() {
    // Other relays' commits that add work, as notifications; the senders'
    // own polling covers the time this connection is down.
    Link link(conninfo_);
    // Read under the mutex the destructor sets it with.
    const auto stopping = [&] {
        std::lock_guard<std::mutex> lock(workMutex_);
        return stopping_;
    };
    // LISTEN belongs to a connection, so after each loss it has to be issued again on the new one.
    bool listening = false;
    while (!stopping()) {
        try {
            Connection& connection = link.Get();
            if (!listening) {
                connection.Execute(std::string("LISTEN ") + kWorkChannel);
                listening = true;
                // What came while it did not listen.
                Wake();
            }
            pollfd wait{connection.Socket(), POLLIN, 0};
            // Waits at most 200 ms so that the loop sees stopping_ soon, even when no notification
            // comes.
            if (poll(&wait, 1, 200) > 0) {
                // Several notifications that arrived together make one wake-up; the senders look
                // in the queue itself for what is due. This relay's own notifications come back
                // here too and cost an extra look.
                if (!connection.Notifications().empty()) {
                    Wake();
                }
            }
        } catch (const postgres::Error&) {
            link.Lost();
            listening = false;
        } catch (const QueueError&) {
            // Unreachable: the link's back-off decides when to try again.
            listening = false;
            std::unique_lock<std::mutex> lock(workMutex_);
            // Waits on the condition and not in a plain sleep, so the destructor can end the
            // pause. Other wake-ups do not, as the condition tests stopping_ alone.
            workChanged_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_; });
        }
    }
}

}  // namespace kalvex::relay
