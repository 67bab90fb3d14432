// The relay's metric families and their updates from the state changes, the
// send exchanges and the queue's depth.
#include "relay_metrics.h"

#include <algorithm>

namespace kalvex::relay {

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
      queueUp_(registry_.AddGauge("kalvex_smsd_queue_up",
                                  "1 when the queue could be read and written")),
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
    for (const char* outcome : {"accepted", "refused", "not_sent", "unknown"}) {
        sent_.Add({{"outcome", outcome}}, 0);
    }
    for (const char* state : {"delivered", "not_delivered", "refused", "unknown", "expired"}) {
        states_.Add({{"state", state}}, 0);
    }
    merged_.Add({}, 0);
    Health(HealthStatus{});
}

void RelayMetrics::Queued(std::size_t rows) {
    accepted_.Add({}, static_cast<double>(rows));
}

void RelayMetrics::Changed(const Change& change) {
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
        default:
            break;
    }
}

void RelayMetrics::Exchanged(SendOutcome outcome, double seconds) {
    sent_.Add({{"outcome", OutcomeWord(outcome)}});
    latency_.Observe(seconds);
}

void RelayMetrics::Merged(std::size_t rows) {
    merged_.Add({}, static_cast<double>(rows));
}

void RelayMetrics::Credit(double credit) {
    credit_.Set(credit);
}

void RelayMetrics::Health(const HealthStatus& status) {
    heldByCredit_.Set(status.accountPause == "min_credit" ? 1 : 0);
    for (const char* reason : {"no_credit", "bad_login", "min_credit"}) {
        paused_.Set({{"reason", reason}}, status.accountPause == reason ? 1 : 0);
    }
    queueWritable_ = status.queueError.empty();
    leaseHeld_.Set(status.leaseError.empty() ? 1 : 0);
}

void RelayMetrics::Relay(const std::string& name) {
    relayInfo_.Set({{"relay", name}}, 1);
}

void RelayMetrics::Reaped(std::size_t rows) {
    reaped_.Add({}, static_cast<double>(rows));
}

std::string RelayMetrics::Render(Queue& queue, std::int64_t nowMs) {
    try {
        const Depth depth = queue.Measure();
        depth_.Set(static_cast<double>(depth.pending));
        oldest_.Set(depth.oldestPendingMs == 0 ? 0.0
                                               : static_cast<double>(std::max<std::int64_t>(
                                                     nowMs - depth.oldestPendingMs, 0)) /
                                                     1000.0);
        for (const State state : kAllStates) {
            byState_.Set({{"state", StateWord(state)}}, static_cast<double>(depth.Of(state)));
        }
        queueUp_.Set(queueWritable_ ? 1 : 0);
    } catch (const QueueError&) {
        queueUp_.Set(0);
    }
    return registry_.Render();
}

}  // namespace kalvex::relay
