#include "api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "json_views.h"
#include "page_assets.h"
#include "server/host_names.h"
#include "state_types.h"

namespace kalvex::sandbox::inbox {
namespace {

using json = nlohmann::ordered_json;
using server::Exchange;
using server::HttpResponse;
using ExchangePtr = std::shared_ptr<Exchange>;
using Arguments = std::vector<std::string>;

constexpr char kApiPrefix[] = "/api/v1/";
constexpr char kJsonType[] = "application/json; charset=utf-8";
// JSON bodies of the API are a few fields; anything larger is refused.
constexpr std::size_t kMaxBodyBytes = 16 * 1024;
constexpr std::size_t kMaxLimit = 1000;
constexpr long long kMaxWaitMs = 60000;
constexpr double kMaxCredit = 1e9;

HttpResponse JsonResponse(int status, const json& body, std::string logOutcome = {}) {
    HttpResponse response;
    response.status = status;
    response.contentType = kJsonType;
    response.body = Dump(body) + "\n";
    response.headers = {{"Cache-Control", "no-store"}};
    response.logOutcome = std::move(logOutcome);
    return response;
}

HttpResponse ErrorResponse(int status, const std::string& text) {
    return JsonResponse(status, json{{"error", text}}, "error");
}

HttpResponse NoContent(std::string logOutcome) {
    HttpResponse response;
    response.status = 204;
    response.logOutcome = std::move(logOutcome);
    return response;
}

std::vector<std::string> Segments(std::string_view path) {
    std::vector<std::string> segments;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        segments.push_back(server::PercentDecode(path.substr(0, slash)));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// The JSON object of a PUT body; false when there is none, the exchange
// then answered with the error.
bool ReadBodyObject(Exchange& exchange, json& object) {
    const std::string& body = exchange.Request().body;
    if (body.size() > kMaxBodyBytes) {
        exchange.Respond(ErrorResponse(413, "the body is larger than 16 KiB"));
        return false;
    }
    object = json::parse(body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        exchange.Respond(ErrorResponse(400, "the body must be a JSON object"));
        return false;
    }
    return true;
}

bool Matches(const std::vector<const char*>& pattern, const std::vector<std::string>& segments,
             Arguments& arguments) {
    if (pattern.size() != segments.size()) {
        return false;
    }
    arguments.clear();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (std::string_view(pattern[i]) == "{}") {
            arguments.push_back(segments[i]);
        } else if (segments[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// One route of the API: a method and a pattern of segments, "{}" standing
// for any one segment, which is passed on as an argument.
struct InboxApi::Route {
    const char* method;
    std::vector<const char*> pattern;
    std::function<void(const ExchangePtr&, const Arguments&)> run;
};

InboxApi::InboxApi(Store& store, FaultSwitch& faults, EventHub& hub, bool loopbackOnly)
    : store_(store), faults_(faults), hub_(hub), loopbackOnly_(loopbackOnly) {
    routes_ = {
        {"GET", {"messages"}, [this](const ExchangePtr& e, const Arguments&) { ListMessages(e); }},
        {"DELETE",
         {"messages"},
         [this](const ExchangePtr& e, const Arguments&) {
             store_.RemoveAll();
             e->Respond(NoContent("cleared"));
         }},
        {"GET",
         {"messages", "latest"},
         [this](const ExchangePtr& e, const Arguments&) {
             const std::optional<StoredMessage> latest = store_.Latest();
             e->Respond(latest ? JsonResponse(200, MessageJson(*latest, store_.Now()))
                               : ErrorResponse(404, "no message yet"));
         }},
        {"GET",
         {"messages", "{}"},
         [this](const ExchangePtr& e, const Arguments& a) {
             const std::optional<StoredMessage> found = store_.Find(a[0]);
             e->Respond(found ? JsonResponse(200, MessageJson(*found, store_.Now()))
                              : ErrorResponse(404, "no such message"));
         }},
        {"DELETE",
         {"messages", "{}"},
         [this](const ExchangePtr& e, const Arguments& a) {
             e->Respond(store_.Remove(a[0]) ? NoContent("removed")
                                            : ErrorResponse(404, "no such message"));
         }},
        {"PUT",
         {"messages", "{}", "status"},
         [this](const ExchangePtr& e, const Arguments& a) {
             json object;
             if (!ReadBodyObject(*e, object)) {
                 return;
             }
             const auto status = object.find("status");
             const std::optional<DeliveryStatus> wanted =
                 status != object.end() && status->is_string()
                     ? ParseStatus(status->get<std::string>())
                     : std::nullopt;
             if (!wanted || *wanted == DeliveryStatus::Pending || object.size() != 1) {
                 e->Respond(ErrorResponse(
                     400,
                     R"(the body must be {"status": "delivered"} or {"status": "not_delivered"})"));
                 return;
             }
             const std::optional<StoredMessage> changed = store_.SetStatus(a[0], *wanted);
             e->Respond(changed ? JsonResponse(200, MessageJson(*changed, store_.Now()), "status")
                                : ErrorResponse(404, "no such message"));
         }},
        {"GET",
         {"accounts"},
         [this](const ExchangePtr& e, const Arguments&) {
             json accounts = json::array();
             for (const AccountSummary& account : store_.Accounts()) {
                 accounts.push_back(AccountJson(account));
             }
             e->Respond(JsonResponse(200, accounts));
         }},
        {"PUT",
         {"accounts", "{}", "credit"},
         [this](const ExchangePtr& e, const Arguments& a) {
             json object;
             if (!ReadBodyObject(*e, object)) {
                 return;
             }
             const auto credit = object.find("credit");
             if (credit == object.end() || !credit->is_number() || object.size() != 1 ||
                 !(credit->get<double>() >= 0 && credit->get<double>() <= kMaxCredit)) {
                 e->Respond(
                     ErrorResponse(400, R"(the body must be {"credit": AMOUNT}, 0 to 1000000000)"));
                 return;
             }
             const auto cents = static_cast<Cents>(std::llround(credit->get<double>() * 100));
             const std::optional<AccountSummary> changed = store_.SetCredit(a[0], cents);
             e->Respond(changed ? JsonResponse(200, AccountJson(*changed), "credit")
                                : ErrorResponse(404, "no such account"));
         }},
        {"GET",
         {"faults"},
         [this](const ExchangePtr& e, const Arguments&) {
             e->Respond(JsonResponse(200, FaultJson(faults_.Get())));
         }},
        {"PUT",
         {"faults"},
         [this](const ExchangePtr& e, const Arguments&) {
             json object;
             if (!ReadBodyObject(*e, object)) {
                 return;
             }
             FaultRuleOrError parsed = FaultRuleFromJson(object);
             if (!parsed.rule) {
                 e->Respond(ErrorResponse(400, parsed.error));
                 return;
             }
             faults_.Set(*parsed.rule);
             e->Respond(JsonResponse(200, FaultJson(faults_.Get()), "faults set"));
         }},
        {"DELETE",
         {"faults"},
         [this](const ExchangePtr& e, const Arguments&) {
             faults_.Clear();
             e->Respond(NoContent("faults cleared"));
         }},
        {"GET", {"events"}, [this](const ExchangePtr& e, const Arguments&) { OpenEvents(e); }},
    };
}

InboxApi::~InboxApi() = default;

void InboxApi::Announce(const Change& change, EventHub& hub, TimePoint now) {
    switch (change.kind) {
        case Change::Kind::Message:
            hub.Publish(change.sequence, {{"message", Dump(MessageJson(*change.message, now))},
                                          {"account", Dump(AccountJson(*change.account))}});
            hub.WakeWaiters();
            break;
        case Change::Kind::Status:
            hub.Publish(change.sequence, {{"status", Dump(MessageJson(*change.message, now))}});
            hub.WakeWaiters();  // a listing by status may match now
            break;
        case Change::Kind::Account:
            hub.Publish(change.sequence, {{"account", Dump(AccountJson(*change.account))}});
            break;
        case Change::Kind::Cleared:
            hub.Publish(
                change.sequence,
                {{"cleared",
                  Dump(json{{"id", change.removedId ? json(*change.removedId) : json(nullptr)}})}});
            break;
    }
}

void InboxApi::AnnounceFault(const std::optional<FaultRule>& rule, std::uint64_t sequence,
                             EventHub& hub) {
    hub.Publish(sequence, {{"fault", Dump(FaultJson(rule))}});
}

void InboxApi::AddRoutes(server::Router& router) {
    auto api = [this](std::shared_ptr<Exchange> exchange) { Handle(exchange); };
    for (const char* method : {"GET", "PUT", "DELETE", "POST", "PATCH", "HEAD", "OPTIONS"}) {
        router.Add(method, std::string(kApiPrefix) + "*", "/api/v1", api);
    }
    auto asset = [this](std::shared_ptr<Exchange> exchange) { ServeAsset(exchange); };
    for (const PageAsset& page : PageAssets()) {
        router.Add("GET", std::string(page.path), std::string(page.path), asset);
    }
}

bool InboxApi::Admitted(const ExchangePtr& exchange) const {
    const server::HttpRequest& request = exchange->Request();
    if (loopbackOnly_) {
        const std::optional<std::string_view> host = request.Header("host");
        const std::optional<std::string> name =
            host ? server::HostOfHostField(*host) : std::nullopt;
        if (!name || !server::IsLoopbackAddress(*name)) {
            exchange->Respond(ErrorResponse(400, "the inbox answers loopback host names only"));
            return false;
        }
    }
    // A page of another origin may send requests, but may not change anything.
    const std::optional<std::string_view> origin = request.Header("origin");
    const std::optional<std::string_view> host = request.Header("host");
    if (origin && request.method != "GET" &&
        (!host || (*origin != "http://" + std::string(*host)))) {
        exchange->Respond(
            ErrorResponse(400, "requests from another origin may not change the inbox"));
        return false;
    }
    return true;
}

void InboxApi::ServeAsset(const ExchangePtr& exchange) {
    if (!Admitted(exchange)) {
        return;
    }
    for (const PageAsset& page : PageAssets()) {
        if (page.path == exchange->Request().path) {
            HttpResponse response;
            response.contentType = std::string(page.contentType);
            response.body = std::string(page.body);
            response.headers = {
                {"Cache-Control", "no-cache"},
                {"X-Content-Type-Options", "nosniff"},
                {"Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
            };
            response.logOutcome = "page";
            exchange->Respond(std::move(response));
            return;
        }
    }
    exchange->Respond(ErrorResponse(404, "no such page"));
}

void InboxApi::Handle(const ExchangePtr& exchange) {
    if (!Admitted(exchange)) {
        return;
    }
    const server::HttpRequest& request = exchange->Request();
    const std::vector<std::string> segments =
        Segments(std::string_view(request.path).substr(sizeof kApiPrefix - 1));

    std::vector<std::string> allowed;
    Arguments arguments;
    for (const Route& route : routes_) {
        if (!Matches(route.pattern, segments, arguments)) {
            continue;
        }
        if (request.method == route.method) {
            try {
                route.run(exchange, arguments);
            } catch (const StoreError& error) {
                // A failing database (a full disk) is still answered in JSON.
                exchange->Respond(ErrorResponse(500, error.what()));
            }
            return;
        }
        allowed.push_back(route.method);
    }
    if (allowed.empty()) {
        exchange->Respond(ErrorResponse(404, "no such resource"));
        return;
    }
    HttpResponse response = ErrorResponse(405, "method not allowed here");
    std::string allow;
    for (const std::string& method : allowed) {
        allow += (allow.empty() ? "" : ", ") + method;
    }
    response.headers.emplace_back("Allow", allow);
    exchange->Respond(std::move(response));
}

void InboxApi::ListMessages(const ExchangePtr& exchange) {
    const server::HttpRequest& request = exchange->Request();
    MessageFilter filter;
    if (const std::optional<std::string> recipient = request.QueryValue("recipient")) {
        filter.normalizedRecipient = NormaliseRecipient(*recipient);
        if (!filter.normalizedRecipient) {
            exchange->Respond(ErrorResponse(400, "recipient is not a number the gateway takes"));
            return;
        }
    }
    filter.account = request.QueryValue("account");
    if (const std::optional<std::string> status = request.QueryValue("status")) {
        filter.status = ParseStatus(*status);
        if (!filter.status) {
            exchange->Respond(
                ErrorResponse(400, "status must be pending, delivered or not_delivered"));
            return;
        }
    }
    auto number = [&request](const char* name, long long min, long long max,
                             long long fallback) -> std::optional<long long> {
        const std::optional<std::string> text = request.QueryValue(name);
        if (!text) {
            return fallback;
        }
        if (text->empty() || text->size() > 9 ||
            !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const long long value = std::stoll(*text);
        return value >= min && value <= max ? std::optional<long long>(value) : std::nullopt;
    };
    const std::optional<long long> limit = number("limit", 1, kMaxLimit, 50);
    if (!limit) {
        exchange->Respond(ErrorResponse(400, "limit must be a whole number from 1 to 1000"));
        return;
    }
    filter.limit = static_cast<std::size_t>(*limit);
    const std::optional<long long> waitMs = number("wait_ms", 0, kMaxWaitMs, 0);
    if (!waitMs) {
        exchange->Respond(ErrorResponse(400, "wait_ms must be a whole number from 0 to 60000"));
        return;
    }

    Store& store = store_;
    // The listing as an answer. Called later from timers and waiters, where
    // no handler's guard catches a failing database.
    auto listing = [&store, filter]() -> std::pair<std::size_t, HttpResponse> {
        try {
            const MessageList list = store.List(filter);
            json messages = json::array();
            const TimePoint now = store.Now();
            for (const StoredMessage& message : list.messages) {
                messages.push_back(MessageJson(message, now));
            }
            return {list.total,
                    JsonResponse(200, json{{"total", list.total}, {"messages", messages}})};
        } catch (const StoreError& error) {
            return {1, ErrorResponse(500, error.what())};
        }
    };
    auto [total, first] = listing();
    if (total > 0 || *waitMs == 0) {
        exchange->Respond(std::move(first));
        return;
    }
    // Nothing matches yet: answer at the first message that does, or when
    // the time is up. The exchange takes only the first reply.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto answerIfAny = [exchange, done, listing] {
        auto [count, answer] = listing();
        if (count > 0 && !done->exchange(true)) {
            exchange->Respond(std::move(answer));
        }
    };
    hub_.AddWaiter(done, answerIfAny);
    exchange->After(std::chrono::milliseconds(*waitMs), [exchange, done, listing] {
        if (!done->exchange(true)) {
            exchange->Respond(listing().second);
        }
    });
    // A message accepted between the first look and the waiter's start.
    answerIfAny();
}

void InboxApi::OpenEvents(const ExchangePtr& exchange) {
    HttpResponse head;
    head.contentType = "text/event-stream; charset=utf-8";
    head.headers = {{"Cache-Control", "no-store"}};
    head.logOutcome = "events";
    std::shared_ptr<server::ResponseStream> stream = exchange->OpenStream(std::move(head));
    if (!stream) {
        return;
    }
    // A first frame, so that the client sees the stream open at once.
    stream->Write("retry: 2000\n: inbox events\n\n");
    hub_.AddStream(std::move(stream));
}

}  // namespace kalvex::sandbox::inbox
