// The status page's one answer, read from the queue, the configuration and
// the senders' health.
#include "status_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "held_digest.h"
#include "json_views.h"
#include "quiet_hours.h"
#include "recipient.h"

namespace kalvex::relay {
namespace {

using nlohmann::json;

// Builds the status answer out of independent reads of the queue, the configuration and the
// optional health and credit callbacks. StatusJson takes the time once and passes it down, so that
// the token counts and quiet hours of one answer agree. One list of bucket states serves two
// parts: HeldGroups takes the held counts and due times from it, and Routes the flood-control
// buckets. The queue is read in several separate calls, so rows that change in between can make
// the parts of one answer differ slightly.
json QueueCounts(const Depth& depth) {
    json counts = json::object();
    for (const State state : kAllStates) {
        counts[StateWord(state)] = depth.Of(state);
    }
    return {{"by_state", std::move(counts)},
            {"pending", depth.pending},
            {"oldest_pending_at", TimeJson(depth.oldestPendingMs)}};
}

// Rows held for one route and recipient go as one merged message when the
// limit lets the next send go: one group each (counted by the queue), the
// one due first on top, with the summaries of its newest held rows.
json HeldGroups(Queue& queue, const std::vector<BucketState>& states) {
    ListFilter filter;
    filter.state = State::kHeld;
    // When exactly this many rows come back, `complete` below is false even if no more are held,
    // because a full result cannot show whether the limit cut it.
    filter.limit = kStatusHeldRows;
    const std::vector<Delivery> rows = queue.List(filter);
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> summaries;
    for (const Delivery& row : rows) {
        std::vector<std::string>& group = summaries[{row.route, row.recipient}];
        constexpr std::size_t kSummaries = 5;
        // The first five rows met for a group are kept, so the order in which List returns them
        // decides which summaries are shown.
        if (group.size() < kSummaries) {
            group.push_back(row.summary.empty() ? row.text : ShownSummary(row.summary));
        }
    }
    // Pointers into `states`, which outlives this call, so sorting copies no bucket state and
    // leaves the caller's order alone.
    std::vector<const BucketState*> held;
    for (const BucketState& state : states) {
        if (state.held > 0) {
            held.push_back(&state);
        }
    }
    // Stable, so groups due at the same moment keep the order of `states`.
    std::stable_sort(held.begin(), held.end(), [](const BucketState* a, const BucketState* b) {
        return a->heldDueMs < b->heldDueMs;
    });
    json list = json::array();
    for (const BucketState* state : held) {
        // The count comes from the queue and the summaries from the capped read, so a group whose
        // rows all fell outside the cap is still listed, with its full count and an empty array.
        const auto found = summaries.find({state->route, state->recipient});
        list.push_back(
            {{"route", state->route.empty() ? json(nullptr) : json(state->route)},
             {"recipient", state->recipient},
             {"count", state->held},
             {"goes_at", TimeJson(state->heldDueMs)},
             {"summaries", found == summaries.end() ? json::array() : json(found->second)}});
    }
    // Whether the summaries come from every held row.
    return {{"groups", std::move(list)}, {"complete", rows.size() < kStatusHeldRows}};
}

// A bucket's tokens at `nowMs` as flood control would see them, and when it
// is full again.
json BucketJson(const std::string& recipient, const std::optional<Bucket>& kept, const Rate& rate,
                std::int64_t nowMs) {
    const double capacity = static_cast<double>(rate.count);
    const double perMs = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(rate.per).count());
    // An absent bucket is passed on as nullopt, so Refilled alone decides what a recipient without
    // one has.
    const double tokens = Refilled(kept, rate, nowMs).tokens;
    // The missing tokens times the milliseconds per token, rounded up so that the time given is
    // not too early. At 5 per 10 minutes with 3.5 tokens left, 1.5 * 600000 / 5 puts it 180000 ms
    // after `nowMs`. A full bucket gives 0.
    const std::int64_t fullMs =
        tokens >= capacity
            ? 0
            : nowMs + static_cast<std::int64_t>(std::ceil((capacity - tokens) * perMs / capacity));
    // Tokens are rounded to two decimals for display only; `full_at` comes from the exact value.
    // With 4.996 of 5 the page shows 5 and still a time to come.
    return {{"recipient", recipient},
            {"tokens", std::round(tokens * 100) / 100},
            {"capacity", rate.count},
            {"full_at", TimeJson(fullMs)}};
}

// "5 per 10m", as the configuration writes it.
std::string RateWords(const Rate& rate) {
    constexpr std::string_view kPrefix = "rate ";
    // "rate 5 per 10m" loses its first five characters and becomes "5 per 10m"; a text without the
    // prefix is returned whole.
    const std::string text = RateText(rate);
    return text.rfind(kPrefix, 0) == 0 ? text.substr(kPrefix.size()) : text;
}

json QuietJson(const RouteConfig& route, std::int64_t nowMs) {
    if (!route.quiet) {
        return nullptr;
    }
    // An end exists only while the quiet hours are on, so this one value answers both `now` and
    // `until`.
    const std::optional<std::int64_t> end = QuietEndMs(*route.quiet, route.timeZone, nowMs);
    return {{"hours", QuietHoursText(*route.quiet)},
            {"now", end.has_value()},
            {"until", end ? TimeJson(*end) : json(nullptr)}};
}

json Routes(const RelayConfig& config, const std::vector<BucketState>& states, std::int64_t nowMs) {
    std::map<std::pair<std::string, std::string>, Bucket> kept;
    for (const BucketState& state : states) {
        if (state.bucket) {
            // By number, whatever form the configuration writes it in.
            kept.emplace(std::make_pair(state.route, messaging::RecipientKey(state.recipient)),
                         *state.bucket);
        }
    }
    json routes = json::array();
    // The configuration leads here: a bucket whose route or recipient it does not list is left
    // out.
    for (const RouteConfig& route : config.routes) {
        json view = {{"name", route.name},
                     {"recipients", route.recipients},
                     {"rate", route.rate ? json(RateWords(*route.rate)) : json(nullptr)},
                     {"time_zone", route.timeZone},
                     {"fallback", route.fallback.empty() ? json(nullptr) : json(route.fallback)},
                     {"quiet", QuietJson(route, nowMs)}};
        if (route.rate) {
            json list = json::array();
            for (const std::string& recipient : route.recipients) {
                // The key must be made by the same RecipientKey as above, or a number written in
                // another form would miss its bucket and be shown as having none.
                const auto found = kept.find({route.name, messaging::RecipientKey(recipient)});
                list.push_back(BucketJson(
                    recipient, found == kept.end() ? std::nullopt : std::optional(found->second),
                    *route.rate, nowMs));
            }
            view["buckets"] = std::move(list);
        } else {
            view["buckets"] = nullptr;  // no rate: no bucket
        }
        routes.push_back(std::move(view));
    }
    return routes;
}

json Health(const StatusSources& sources, const RelayConfig& config) {
    // An unset callback is replaced by a default value, since calling an empty std::function
    // throws.
    const HealthStatus status = sources.health ? sources.health() : HealthStatus{};
    // Tested for presence, not value, so a credit of 0 is reported as 0 and only an unknown one as
    // null.
    const std::optional<double> credit = sources.credit ? sources.credit() : std::nullopt;
    return {
        {"status", status.Ok() ? "ok" : "failing"},
        {"problem", status.Ok() ? json(nullptr) : json(status.Problem())},
        {"account_pause", status.accountPause.empty() ? json(nullptr) : json(status.accountPause)},
        {"credit", credit ? json(*credit) : json(nullptr)},
        {"min_credit", config.minCredit},
        {"daily_cap", config.dailyCap}};
}

}  // namespace

json StatusJson(const StatusSources& sources, std::size_t newest) {
    // `now` and `config` are called without a check, unlike `health` and `credit`, so they must be
    // set.
    const std::int64_t nowMs = sources.now();
    json messages = json::array();
    ListFilter filter;
    filter.limit = newest;
    // The listed row stands in if Find no longer has it, so a row that vanishes between the two
    // reads is still shown.
    for (const Delivery& listed : sources.queue.List(filter)) {
        // With its attempts: how many, and what the last one came to.
        const Delivery row = sources.queue.Find(listed.id).value_or(listed);
        json view = DeliveryJson(row, false);
        view["attempts"] = row.attempts.size();
        std::string outcome = row.report;
        // The report wins; without one, only the last attempt counts. A failure followed by an
        // attempt with no error therefore gives null.
        if (outcome.empty() && !row.attempts.empty()) {
            outcome = row.attempts.back().error;
        }
        view["outcome"] = outcome.empty() ? json(nullptr) : json(outcome);
        messages.push_back(std::move(view));
    }
    const std::vector<BucketState> states = sources.queue.Buckets();
    // Holding the shared pointer keeps this configuration alive through a reload and gives Routes
    // and Health the same one.
    const std::shared_ptr<const RelayConfig> config = sources.config();
    return {{"now", TimeJson(nowMs)},
            {"queue", QueueCounts(sources.queue.Measure())},
            {"held", HeldGroups(sources.queue, states)},
            {"routes", Routes(*config, states, nowMs)},
            {"gateway", Health(sources, *config)},
            {"messages", std::move(messages)}};
}

}  // namespace kalvex::relay
