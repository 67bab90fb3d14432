// The relay's metric families and their updates from the state changes, the
// send exchanges and the queue's depth.
#include "relay_metrics.h"

#include <algorithm>

namespace kalvex::relay {

// Turns relay events into counters, gauges and a histogram that share one registry, and renders
// them as text. The constructor registers the families and seeds known label values with zero, so
// that a series is there before its first event. The event methods then update their families
// directly. Queue depth is measured only inside Render, so its gauges are as fresh as the last
// successful render. Health and Render share `queueWritable_`: the first stores whether the queue
// could be written, the second combines that with its own read. The registry must stay declared
// ahead of the family members, because they are initialised from it.
RelayMetrics::RelayMetrics()
    : accepted_(registry_.AddCounter("kalvex_smsd_accepted_total",
                                     "Messages to one recipient queued after their commit")),
      sent_(registry_.AddCounter("kalvex_smsd_sent_total",
                                 "Send exchanges with the gateway, by outcome")),
      states_(registry_.AddCounter(
          "kalvex_smsd_final_total",
          "Messages that reached a final state: delivered, not_delivered, refused, unknown, "
          "expired, cancelled")),
      merged_(registry_.AddCounter("kalvex_smsd_merged_total",
                                   "Held messages sent merged into another one")),
      latency_(registry_.AddHistogram("kalvex_smsd_gateway_latency_seconds",
                                      "Time of one send exchange with the gateway",
                                      {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60})),
      depth_(registry_.AddGauge("kalvex_smsd_queue_depth",
                                "Messages not sent yet: queued, held by flood control, sending")),
      oldest_(registry_.AddGauge("kalvex_smsd_oldest_queued_age_seconds",
                                 "Age of the oldest message not sent yet (queued, held, sending); "
                                 "0 when none is")),
      byState_(registry_.AddGauge("kalvex_smsd_messages",
                                  "Messages in the queue by state, final ones included")),
      credit_(registry_.AddGauge("kalvex_smsd_credit",
                                 "The gateway's credit after the last accepted send")),
      heldByCredit_(registry_.AddGauge("kalvex_smsd_held_by_credit",
                                       "1 while sending waits because the credit is below "
                                       "min_credit")),
      paused_(registry_.AddGauge("kalvex_smsd_sending_paused",
                                 "1 while sending waits for the account: no_credit, bad_login "
                                 "(the gateway refused it), min_credit")),
      queueUp_(
          registry_.AddGauge("kalvex_smsd_queue_up", "1 when the queue could be read and written")),
      received_(registry_.AddCounter("kalvex_smsd_notifications_received_total",
                                     "Alertmanager notifications read, by route")),
      deduplicated_(registry_.AddCounter(
          "kalvex_smsd_notifications_deduplicated_total",
          "Alertmanager notifications that queued nothing: a retry or a cluster peer's copy of "
          "one queued within the route's retry_window, by route")),
      intakeErrors_(registry_.AddCounter(
          "kalvex_smsd_intake_errors_total",
          "POSTs of messages or notifications answered with an error (nothing queued), by "
          "endpoint and HTTP status")),
      lastAccepted_(registry_.AddGauge(
          "kalvex_smsd_last_accepted_timestamp_seconds",
          "When the gateway last accepted a send (Unix time); absent until it first did")),
      refusals_(registry_.AddCounter(
          "kalvex_smsd_gateway_refusals_total",
          "Sends the gateway refused, by reason: bad_login, no_credit, bad_recipient, other")),
      reloadTaken_(registry_.AddGauge(
          "kalvex_smsd_config_last_reload_successful",
          "1 when the last reload (SIGHUP) took the configuration (and before any), 0 when "
          "the configuration was kept as it ran")),
      reloads_(registry_.AddCounter(
          "kalvex_smsd_config_reloads_total",
          "Configurations read again on SIGHUP, by result: taken, or kept as it ran (the "
          "file did not pass the check)")),
      relayInfo_(registry_.AddGauge("kalvex_smsd_relay_info",
                                    "1, labelled with this relay's name among those sharing the "
                                    "queue")),
      leaseHeld_(registry_.AddGauge("kalvex_smsd_lease_held",
                                    "1 while this relay holds its lease on the queue (else it "
                                    "starts no exchange)")),
      reaped_(registry_.AddCounter("kalvex_smsd_lapsed_sending_total",
                                   "Messages left sending by a relay whose lease lapsed, made "
                                   "unknown by this relay")) {
    reaped_.Add({}, 0);
    accepted_.Add({}, 0);
    // These words must equal what OutcomeWord returns for the label in Exchanged; a differing
    // spelling would leave a seeded series at zero beside the one that counts.
    for (const char* outcome : {"accepted", "refused", "not_sent", "unknown"}) {
        sent_.Add({{"outcome", outcome}}, 0);
    }
    for (const char* state : {"delivered", "not_delivered", "refused", "unknown", "expired"}) {
        states_.Add({{"state", state}}, 0);
    }
    merged_.Add({}, 0);
    for (const char* result : {"taken", "kept"}) {
        reloads_.Add({{"result", result}}, 0);
    }
    // Before any reload the configuration counts as taken, so a relay that has just started
    // doesn't look like one whose reload failed.
    reloadTaken_.Set(1);
    for (const char* reason : {"bad_login", "no_credit", "bad_recipient", "other"}) {
        refusals_.Add({{"reason", reason}}, 0);
    }
    // Runs the normal health path once with a default status, which creates the `reason` series of
    // the pause gauge without a second list of them here.
    Health(HealthStatus{});
}

// Call this after the commit: a counter only goes up, so rows of a transaction that rolled back
// could not be taken off again.
void RelayMetrics::Queued(std::size_t rows) {
    accepted_.Add({}, static_cast<double>(rows));
}

void RelayMetrics::Changed(const Change& change) {
    // A change that stays in its state is no arrival; without this return, a repeated final state
    // would be counted twice.
    if (change.from == change.to) {
        return;
    }
    switch (change.to) {
        case State::kDelivered:
        case State::kNotDelivered:
        case State::kRefused:
        case State::kUnknown:
        case State::kExpired:
        case State::kCancelled:
            states_.Add({{"state", StateWord(change.to)}});
            break;
        // States that are not final end up here uncounted; Render shows how many messages are in
        // them.
        default:
            break;
    }
}

void RelayMetrics::Exchanged(SendOutcome outcome, double seconds, std::int64_t atMs) {
    sent_.Add({{"outcome", OutcomeWord(outcome)}});
    latency_.Observe(seconds);
    // Other outcomes leave the timestamp alone, so its age tells how long ago the last accepted
    // send was. Milliseconds become seconds with the fraction kept: 1700000000500 gives
    // 1700000000.5.
    if (outcome == SendOutcome::kAccepted) {
        lastAccepted_.Set(static_cast<double>(atMs) / 1000.0);
    }
}

void RelayMetrics::Refused(messaging::GatewayRefusal refusal) {
    using messaging::GatewayRefusal;
    // Any refusal not named here, such as kNotDelivered, falls to "other", which keeps the label
    // to the four values seeded in the constructor.
    const char* reason = refusal == GatewayRefusal::kBadLogin       ? "bad_login"
                         : refusal == GatewayRefusal::kNoCredit     ? "no_credit"
                         : refusal == GatewayRefusal::kBadRecipient ? "bad_recipient"
                                                                    : "other";
    refusals_.Add({{"reason", reason}});
}

// Adding zero creates a missing series and leaves an existing count as it is, so calling this
// again with a name already known loses nothing.
void RelayMetrics::Routes(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        received_.Add({{"route", name}}, 0);
        deduplicated_.Add({{"route", name}}, 0);
    }
}

// Compares the text of `what`, not its pointer, and counts any word other than "deduplicated" as
// received. One call adds to one family only. `what` must not be null, since a std::string is
// built from it.
void RelayMetrics::Notification(const std::string& route, const char* what) {
    (std::string(what) == "deduplicated" ? deduplicated_ : received_).Add({{"route", route}});
}

// Each pair of endpoint and status is a series of its own, so `endpoint` should come from a small
// fixed set and not from request text.
void RelayMetrics::IntakeError(const char* endpoint, int status) {
    intakeErrors_.Add({{"endpoint", endpoint}, {"status", std::to_string(status)}});
}

// The gauge holds only the latest result while the counter keeps both: after one kept and then one
// taken reload, the gauge is 1 and each result has gone up by one.
void RelayMetrics::Reloaded(bool taken) {
    reloadTaken_.Set(taken ? 1 : 0);
    reloads_.Add({{"result", taken ? "taken" : "kept"}});
}

void RelayMetrics::Merged(std::size_t rows) {
    merged_.Add({}, static_cast<double>(rows));
}

void RelayMetrics::Credit(double credit) {
    credit_.Set(credit);
}

void RelayMetrics::Health(const HealthStatus& status) {
    heldByCredit_.Set(status.accountPause == "min_credit" ? 1 : 0);
    // Every reason is written on each call, so one that has ended drops back to 0. At most one is
    // 1, and a pause with "min_credit" also sets the gauge above.
    for (const char* reason : {"no_credit", "bad_login", "min_credit"}) {
        paused_.Set({{"reason", reason}}, status.accountPause == reason ? 1 : 0);
    }
    // Only stored here, because the published gauge also depends on whether the queue can be read,
    // which Render finds out. The member is atomic, so the two may run on different threads.
    queueWritable_ = status.queueError.empty();
    leaseHeld_.Set(status.leaseError.empty() ? 1 : 0);
}

// The value is a constant 1; the information is in the label, which queries can join to other
// series.
void RelayMetrics::Relay(const std::string& name) {
    relayInfo_.Set({{"relay", name}}, 1);
}

void RelayMetrics::Reaped(std::size_t rows) {
    reaped_.Add({}, static_cast<double>(rows));
}

std::string RelayMetrics::Render(Queue& queue, std::int64_t nowMs) {
    try {
        // Measured before any gauge is set: if this throws, the depth, age and state gauges keep
        // their earlier values, and the text is still rendered with the queue shown as down.
        const Depth depth = queue.Measure();
        depth_.Set(static_cast<double>(depth.pending));
        // A time of 0 means nothing is pending and gives age 0. Otherwise, with `nowMs` 10500 and
        // the oldest at 8000, the age is 2.5 seconds. A clock set back behind the oldest message
        // would give a negative age, which is raised to 0.
        oldest_.Set(depth.oldestPendingMs == 0 ? 0.0
                                               : static_cast<double>(std::max<std::int64_t>(
                                                     nowMs - depth.oldestPendingMs, 0)) /
                                                     1000.0);
        // Goes through the whole list of states, empty ones too, so a state whose last message has
        // left is overwritten with 0 and doesn't keep its old count.
        for (const State state : kAllStates) {
            byState_.Set({{"state", StateWord(state)}}, static_cast<double>(depth.Of(state)));
        }
        // A successful read is not enough: the gauge is 1 only if the last Health call also
        // reported no queue error.
        queueUp_.Set(queueWritable_ ? 1 : 0);
    } catch (const QueueError&) {
        queueUp_.Set(0);
    }
    return registry_.Render();
}

}  // namespace kalvex::relay
