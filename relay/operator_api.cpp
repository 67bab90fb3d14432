// The operators' API handlers: cancel and resend on a line of their own,
// and the routes' view of flood control.
#include "operator_api.h"

#include <charconv>
#include <map>

#include "http_answers.h"
#include "json_views.h"
#include "recipient.h"

namespace kalvex::relay {
namespace {

using nlohmann::json;
using server::HttpResponse;

// Answers operators' requests in two ways. A cancel or resend is checked by PostAct, put into
// waiting_ and carried out by DoAct on the object's one thread, which runs the acts in the order
// they came and answers through the exchange kept with each. The routes' view is built and
// answered directly on the calling thread. mutex_ guards waiting_ and stopping_ and is released
// while an act runs, so new requests can join the line meanwhile. Stop lets the acts already
// accepted finish before the thread is joined.
std::optional<std::int64_t> IdOf(std::string_view text) {
    std::int64_t id = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), id);
    // "12x" fails because parsing ends before the text does, "-3" and "0" because ids start at 1,
    // and a number too large for int64 because from_chars reports it as out of range.
    if (failure != std::errc() || end != text.data() + text.size() || id < 1) {
        return std::nullopt;
    }
    return id;
}

// The operators' calls take no query: a parameter is a 400 naming it.
bool NoQuery(const std::shared_ptr<server::Exchange>& exchange) {
    const std::optional<server::Parameters> query = exchange->Request().QueryParameters();
    if (!query) {
        exchange->Respond(ErrorResponse(400, "the query is malformed"));
        return false;
    }
    if (!query->empty()) {
        exchange->Respond(ErrorResponse(400, "unknown parameter: " + query->front().first));
        return false;
    }
    return true;
}

// Describes one recipient's bucket as it would be at nowMs, without changing what is stored. A
// null state means that nothing is kept for the recipient, and Refilled and Admit then get an
// empty bucket option. A route without a rate has null tokens, capacity and next_send_at.
json BucketJson(const RouteView& route, const std::string& recipient, const BucketState* state,
                std::int64_t nowMs) {
    json view = {{"recipient", recipient}};
    if (route.rate) {
        const std::optional<Bucket> stored =
            state != nullptr ? state->bucket : std::optional<Bucket>();
        view["tokens"] = Refilled(stored, *route.rate, nowMs).tokens;
        view["capacity"] = route.rate->count;
        const FloodVerdict verdict = Admit(route.rate, stored, 0, std::nullopt, nowMs);
        // Null here means that a message could go now; a time appears only when Admit says to
        // wait.
        view["next_send_at"] = verdict.send ? json(nullptr) : TimeJson(verdict.notBeforeMs);
    } else {
        view["tokens"] = nullptr;
        view["capacity"] = nullptr;
        view["next_send_at"] = nullptr;
    }
    view["held"] = state != nullptr ? state->held : 0;
    view["held_until"] = state != nullptr ? TimeJson(state->heldDueMs) : json(nullptr);
    return view;
}

}  // namespace

std::vector<RouteView> RouteViews(const RelayConfig& config) {
    std::vector<RouteView> views;
    for (const RouteConfig& route : config.routes) {
        views.push_back(RouteView{route.name, route.recipients, route.rate, route.fallback});
    }
    return views;
}

// thread_ is declared last in the class, so the mutex, the condition and the deque exist before
// Run starts to use them. Moving it up among the members would break that.
OperatorApi::OperatorApi(Queue& queue, OperatorSettings settings)
    : queue_(queue), settings_(std::move(settings)), thread_([this] { Run(); }) {}

OperatorApi::~OperatorApi() {
    Stop();
}

void OperatorApi::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The destructor calls Stop again after an explicit one; by then the thread is joined and
    // there is nothing left to wait for. A call from the line's own thread would wait for itself.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void OperatorApi::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        // The wait ends with an empty deque only when stopping_ is set. Testing the deque rather
        // than the flag is what lets the waiting acts be done before the thread ends.
        if (waiting_.empty()) {
            return;
        }
        std::function<void()> work = std::move(waiting_.front());
        waiting_.pop_front();
        // The act waits for the queue's commit, so the mutex is let go first; otherwise PostAct
        // would block a server thread for as long.
        lock.unlock();
        work();
        lock.lock();
    }
}

// The handlers keep a plain pointer to this object, which must therefore live as long as the
// router may call them.
void OperatorApi::AddRoutes(server::Router& router) {
    router.Add("POST", "/api/v1/messages/{id}/cancel", "/api/v1/messages/{id}/cancel",
               [this](ExchangePtr exchange) { PostAct(exchange, Act::kCancel); });
    router.Add("POST", "/api/v1/messages/{id}/resend", "/api/v1/messages/{id}/resend",
               [this](ExchangePtr exchange) { PostAct(exchange, Act::kResend); });
    router.Add("GET", "/api/v1/routes", "/api/v1/routes",
               [this](ExchangePtr exchange) { GetRoutes(exchange); });
}

void OperatorApi::PostAct(const ExchangePtr& exchange, Act act) {
    // Both checks answer the request themselves when they fail, so a bare return is enough. The
    // query is looked at only after the authorization has passed.
    if ((settings_.authorized && !settings_.authorized(exchange)) || !NoQuery(exchange)) {
        return;
    }
    const std::optional<std::int64_t> id =
        IdOf(exchange->Request().PathParameter("id").value_or(""));
    if (!id) {
        exchange->Respond(ErrorResponse(404, "no such message"));
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The act now running has already left waiting_ and is not counted: with maxWaiting at 64, 64
    // acts can wait behind it.
    if (stopping_ || waiting_.size() >= settings_.maxWaiting) {
        lock.unlock();
        HttpResponse response =
            ErrorResponse(503, stopping_ ? "the relay is stopping: nothing was done"
                                         : "too many cancels and resends wait: nothing was done");
        response.headers.emplace_back("Retry-After", "5");
        exchange->Respond(std::move(response));
        return;
    }
    // The closure holds its own share of the exchange, which keeps it alive until DoAct has
    // answered.
    waiting_.push_back([this, exchange, act, id = *id] { DoAct(exchange, act, id); });
    lock.unlock();
    wake_.notify_all();
}

void OperatorApi::DoAct(const ExchangePtr& exchange, Act act, std::int64_t id) {
    const char* verb = act == Act::kCancel ? "cancelled" : "resent";
    try {
        // The time is read when the act is done, not when it was asked for, since it may have
        // waited in the line.
        const std::int64_t now = settings_.now();
        const Acted acted = act == Act::kCancel ? queue_.Cancel(id, now) : queue_.Resend(id, now);
        if (acted.result == Acted::Result::kNoSuchRow) {
            exchange->Respond(ErrorResponse(404, "no such message"));
            return;
        }
        if (acted.result == Acted::Result::kRefused) {
            json body = {{"error", "not " + std::string(verb) + ": " + acted.why},
                         {"id", id},
                         {"state", StateWord(acted.row.state)}};
            // A row resent before names its successor, so the operator can follow it instead of
            // trying again.
            if (acted.row.resentAs != 0) {
                body["resent_as"] = acted.row.resentAs;
            }
            exchange->Respond(JsonResponse(409, body, std::string("not ") + verb));
            return;
        }
        if (act == Act::kCancel) {
            if (settings_.changed) {
                settings_.changed(Change{id, acted.row.recipient, acted.before, State::kCancelled,
                                         "cancelled by an operator, never sent"});
            }
            exchange->Respond(
                JsonResponse(200, DeliveryJson(ReadAfter(id).value_or(acted.row), true), verb));
            return;
        }
        if (settings_.changed) {
            // The change reported is the birth of the new row, which has no earlier state, so both
            // states are kQueued. The old row is named in the text.
            settings_.changed(Change{acted.newId, acted.row.recipient, State::kQueued,
                                     State::kQueued, "resend of #" + std::to_string(id)});
        }
        // Enough of an answer for the case that the new row cannot be read back; the full view
        // replaces it when it can.
        json body = {{"id", acted.newId}, {"resend_of", id}, {"state", "queued"}};
        if (const std::optional<Delivery> made = ReadAfter(acted.newId)) {
            body = DeliveryJson(*made, true);
        }
        HttpResponse response = JsonResponse(201, body, verb);
        response.headers.emplace_back("Location",
                                      "/api/v1/messages/" + std::to_string(acted.newId));
        exchange->Respond(std::move(response));
    } catch (const QueueError& failure) {
        HttpResponse response = ErrorResponse(
            503, std::string("not ") + verb + ": the queue cannot be written: " + failure.what());
        response.headers.emplace_back("Retry-After", "5");
        exchange->Respond(std::move(response));
    }
}

std::optional<Delivery> OperatorApi::ReadAfter(std::int64_t id) {
    try {
        return queue_.Find(id);
    } catch (const QueueError&) {
        return std::nullopt;  // the act is committed: answered with what it knows
    }
}

void OperatorApi::GetRoutes(const ExchangePtr& exchange) {
    if ((settings_.authorized && !settings_.authorized(exchange)) || !NoQuery(exchange)) {
        return;
    }
    try {
        const std::int64_t now = settings_.now();
        const std::vector<BucketState> states = queue_.Buckets();
        json routes = json::array();
        for (const RouteView& route :
             settings_.routes ? settings_.routes() : std::vector<RouteView>()) {
            // Flood control's state by number, in the recipients' order,
            // then any kept for a number no longer among them.
            std::map<std::string, const BucketState*> byKey;
            // byKey points into states, which outlives it. Keys from RecipientKey let a number
            // match its stored state even where the two are written differently.
            for (const BucketState& state : states) {
                if (state.route == route.name) {
                    byKey[messaging::RecipientKey(state.recipient)] = &state;
                }
            }
            json buckets = json::array();
            for (const std::string& recipient : route.recipients) {
                const auto found = byKey.find(messaging::RecipientKey(recipient));
                buckets.push_back(BucketJson(route, recipient,
                                             found != byKey.end() ? found->second : nullptr, now));
                if (found != byKey.end()) {
                    // A state shown under its recipient is taken out, so that what remains for the
                    // loop below belongs to numbers the route no longer lists.
                    byKey.erase(found);
                }
            }
            for (const auto& [key, state] : byKey) {
                buckets.push_back(BucketJson(route, state->recipient, state, now));
            }
            routes.push_back(
                {{"name", route.name},
                 {"recipients", route.recipients},
                 {"rate", route.rate ? json(RateText(*route.rate).substr(5)) : json(nullptr)},
                 {"fallback", route.fallback.empty() ? json(nullptr) : json(route.fallback)},
                 {"buckets", std::move(buckets)}});
        }
        exchange->Respond(JsonResponse(200, json{{"routes", std::move(routes)}}));
    } catch (const QueueError& failure) {
        exchange->Respond(
            ErrorResponse(503, std::string("the queue cannot be read: ") + failure.what()));
    }
}

}  // namespace kalvex::relay
