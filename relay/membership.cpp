// The relay's membership: its name, the heartbeat that renews its lease on
// the queue and reaps the rows of relays whose lease lapsed.
#include "membership.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace kalvex::relay {

// Keeps this relay's lease on the shared queue and passes the result to the senders through the
// health object. Each Beat() renews the lease, reports it lost once the relay's own shorter count
// of it runs out, and then reaps the rows of lapsed relays; Run() repeats it until a stop is
// requested. The lease times and last error have no lock, so Beat() must not be called from
// elsewhere while the thread runs. The default name built here joins a cleaned host name and a
// random suffix.
std::string DefaultRelayName() {
    char host[256] = {};
    std::string name;
    // The size passed leaves the last byte zero, so the name is terminated even if it was cut.
    if (::gethostname(host, sizeof host - 1) == 0) {
        for (const char* c = host; *c != '\0' && *c != '.'; ++c) {
            const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                               (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
            name += plain ? *c : '_';
        }
    }
    if (name.empty()) {
        name = "relay";
    }
    // At most 48 characters, a dash and six digits: 55 in all.
    name = name.substr(0, 48);
    std::random_device random;
    char id[8];
    // The mask keeps 24 bits, so six digits and the terminator fit in the eight bytes; small
    // values are padded, 0x2b giving "00002b".
    std::snprintf(id, sizeof id, "%06x", static_cast<unsigned>(random() & 0xffffffu));
    return name + "-" + id;
}

Membership::Membership(Queue& queue, MembershipSettings settings, SendingHealth& health,
                       MembershipObservers observers, std::function<std::int64_t()> now)
    : queue_(queue),
      settings_(std::move(settings)),
      health_(health),
      observers_(std::move(observers)),
      now_(std::move(now)) {}

void Membership::Log(const std::string& line) {
    if (observers_.log) {
        observers_.log(line);
    }
}

Membership::~Membership() {
    Stop();
}

bool Membership::Beat() {
    const std::int64_t before = now_();
    try {
        bool held = queue_.Heartbeat(settings_.relay, before, settings_.leaseMs);
        if (!held) {
            // Reported before the second try, so that the loss stands if that call throws.
            health_.LeaseLost("its lease had lapsed and its sending rows were made unknown");
            // The same call took a new lease, or this one does.
            held = queue_.Heartbeat(settings_.relay, now_(), settings_.leaseMs);
        }
        if (held) {
            // Counted from before the renewal was asked for: the queue's
            // lease can only end later.
            renewedMs_ = before;
            // With the defaults, a renewal asked for at 100000 counts until 108000: 10000 of lease
            // less a margin of 2000. Beats 3000 apart leave room for about two failed tries before
            // that.
            heldUntilMs_ = before + settings_.leaseMs - MarginMs();
            health_.LeaseHeld(heldUntilMs_);
            if (!lastError_.empty()) {
                Log("the heartbeat is committed again");
                lastError_.clear();
            }
        }
    } catch (const QueueError& failure) {
        // Only the first failure of a run is logged; later ones just replace the text, which is
        // cleared when a renewal holds again.
        if (lastError_.empty()) {
            Log(std::string("the heartbeat cannot be committed (") + failure.what() +
                "): tried again every " + std::to_string(settings_.heartbeatMs) + " ms");
        }
        lastError_ = failure.what();
    }
    const std::int64_t now = now_();
    // Zero means no lease was held yet, so there is none to report as run out.
    if (heldUntilMs_ != 0 && now >= heldUntilMs_) {
        health_.LeaseLost("no heartbeat committed for " +
                          std::to_string((now - renewedMs_) / 1000) + " s" +
                          (lastError_.empty() ? "" : ": " + lastError_));
    }
    // A try of its own, so that a failed renewal does not skip the reaping.
    try {
        const std::vector<Delivery> lapsed = queue_.ReapLapsed(now);
        for (const Delivery& row : lapsed) {
            if (observers_.changed) {
                observers_.changed(
                    Change{row.id, row.recipient, State::kSending, State::kUnknown,
                           "its relay " + row.claimedBy.substr(0, row.claimedBy.find('/')) +
                               " lost its lease while sending it: never sent again"});
            }
        }
        if (!lapsed.empty() && observers_.reaped) {
            observers_.reaped(lapsed.size());
        }
    } catch (const QueueError&) {
        // Reaped at a later round; the heartbeat's error is logged above.
    }
    // The time is read again because the queue calls above may have taken long enough for the
    // lease to run out.
    return health_.MayStart(now_());
}

void Membership::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Membership::RequestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

void Membership::Stop() {
    RequestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Membership::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Released during the round, so that RequestStop() is not held up by the queue's calls.
        lock.unlock();
        Beat();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(settings_.heartbeatMs),
                       [this] { return stopping_; });
    }
}

}  // namespace kalvex::relay
