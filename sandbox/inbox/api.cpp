// The inbox's API handlers, its page routes, and the Host and Origin checks.
#include "api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "json_views.h"
#include "metrics.h"
#include "page_assets.h"
#include "server/host_names.h"
#include "server/text.h"
#include "state_types.h"

namespace kalvex::sandbox::inbox {
namespace {

using json = nlohmann::ordered_json;
using server::Exchange;
using server::HttpResponse;
using ExchangePtr = std::shared_ptr<Exchange>;

constexpr char kApi[] = "/api/v1";
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kCookie[] = "kalvex_inbox";
// JSON bodies of the API are a few fields; anything larger is refused.
constexpr std::size_t kMaxBodyBytes = 16 * 1024;
constexpr long long kMaxLimit = 1000;
constexpr long long kMaxWaitMs = 60000;
// Fits in a signed 64-bit integer, so NumberParameter can use negative values as markers and
// CursorParameter can cast to std::uint64_t without losing anything.
constexpr long long kMaxSequence = 999999999999999999LL;
constexpr double kMaxCredit = 1e9;

// The one place where JSON answers are built, errors included. "no-store" keeps caches from
// replaying a listing or a setting after it has changed.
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
    // nlohmann reads the inner braces as an object member because their first item is a string, so
    // the body is {"error": "..."} and not an array within an array.
    return JsonResponse(status, json{{"error", text}}, "error");
}

HttpResponse NoContent(std::string logOutcome) {
    HttpResponse response;
    response.status = 204;
    response.logOutcome = std::move(logOutcome);
    return response;
}

// The JSON object of a PUT body; false when there is none, the exchange
// then answered with the error.
bool ReadBodyObject(Exchange& exchange, json& object) {
    // On false the exchange already has its reply, so a caller must return at once. The size is
    // checked before parsing; a body of exactly 16384 bytes is still accepted.
    const std::string& body = exchange.Request().body;
    if (body.size() > kMaxBodyBytes) {
        exchange.Respond(ErrorResponse(413, "the body is larger than 16 KiB"));
        return false;
    }
    // The last argument turns exceptions off: bad JSON, an empty body included, gives a discarded
    // value, which the next check answers with 400. With exceptions on, a parse error would get
    // past the guard in Add, which catches StoreError alone.
    object = json::parse(body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        exchange.Respond(ErrorResponse(400, "the body must be a JSON object"));
        return false;
    }
    return true;
}

// A whole number from `min` to `max` in query parameter `name`: `fallback`
// when it is absent, nullopt when it is no such number.
std::optional<long long> NumberParameter(const server::HttpRequest& request, const char* name,
                                         long long min, long long max,
                                         std::optional<long long> fallback) {
    // Three results share one optional. With min 1 and fallback 50, an absent parameter gives 50,
    // "7" gives 7 and "0" gives nullopt, which callers answer with 400.
    const std::optional<std::string> text = request.QueryValue(name);
    if (!text) {
        // Without a fallback, absence is reported as min - 1, a value that no given number can
        // produce, because anything below min is refused further down. CursorParameter passes min
        // 0 and so sees -1 for an absent cursor.
        return fallback ? fallback : std::optional<long long>(min - 1);
    }
    const std::optional<long long> value = server::WholeNumber(*text, max);
    return value && *value >= min ? value : std::nullopt;
}

// An optional cursor parameter (a sequence number); false when the
// exchange was answered with the error.
bool CursorParameter(const Exchange& exchange, const char* name,
                     std::optional<std::uint64_t>& cursor) {
    // `cursor` is written only when the parameter is present and valid. An absent one comes back
    // as -1, leaves `cursor` as it was and still returns true, so the listing runs without that
    // bound.
    const std::optional<long long> value =
        NumberParameter(exchange.Request(), name, 0, kMaxSequence, std::nullopt);
    if (!value) {
        const_cast<Exchange&>(exchange).Respond(
            ErrorResponse(400, std::string(name) + " must be a sequence number"));
        return false;
    }
    if (*value >= 0) {
        cursor = static_cast<std::uint64_t>(*value);
    }
    return true;
}

// Compares secrets. The loop gathers the differences of all bytes and does not stop at the first
// one, so the time taken does not tell how many leading characters were right. Only a difference
// in length returns early.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// The value of cookie `name` in a Cookie field.
std::optional<std::string> CookieValue(std::string_view field, std::string_view name) {
    // Walks the pairs between semicolons, dropping the spaces before each name. For "a=1;
    // kalvex_inbox=ab12" the first pass skips "a=1" and the second returns "ab12". The first pair
    // with the name wins, names must match exactly, and a value may itself contain '='.
    while (!field.empty()) {
        const std::size_t end = field.find(';');
        std::string_view pair = field.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            return std::string(pair.substr(equals + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        field.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Draws one value of the system's random source per character: 32 hex digits of 4 bits each, 128
// bits in all. The remainder by 16 favours no digit, since 16 divides the range of an unsigned int
// evenly.
std::string RandomSession() {
    std::random_device random;
    std::string value;
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        value += kHex[random() % 16];
    }
    return value;
}

}  // namespace

InboxApi::InboxApi(Store& store, FaultSwitch& faults, RequestLog& requests, EventHub& hub,
                   AccessRule access)
    : store_(store), faults_(faults), requests_(requests), hub_(hub), access_(std::move(access)) {}

InboxApi::~InboxApi() = default;

// Turns one committed change into events for the open streams and, where a waiting ListMessages
// call could now find something, wakes the waiters. The waking must stay outside the `streams`
// test: a client may be waiting on a listing while no stream is open.
void InboxApi::Announce(const Change& change, EventHub& hub, TimePoint now) {
    // Deliveries run one at a time, in commit order: no JSON is made for
    // streams that nobody has open.
    const bool streams = hub.HasStreams();
    switch (change.kind) {
        case Change::Kind::Message:
            // A new message also carries the state of its account, published as two events under
            // the same sequence number.
            if (streams) {
                hub.Publish(change.sequence, {{"message", Dump(MessageJson(*change.message, now))},
                                              {"account", Dump(AccountJson(*change.account))}});
            }
            hub.WakeWaiters();
            break;
        case Change::Kind::Status:
            if (streams) {
                hub.Publish(change.sequence, {{"status", Dump(MessageJson(*change.message, now))}});
            }
            hub.WakeWaiters();  // a listing by status may match now
            break;
        case Change::Kind::Account:
            if (streams) {
                hub.Publish(change.sequence, {{"account", Dump(AccountJson(*change.account))}});
            }
            // No waiter is woken here, as the listing that waiters repeat holds messages, not
            // accounts.
            break;
        case Change::Kind::Cleared:
            // Removing messages cannot make an empty listing match, so the waiters are left alone.
            // Without a removed id the event carries {"id": null}.
            if (streams) {
                hub.Publish(change.sequence,
                            {{"cleared", Dump(json{{"id", change.removedId ? json(*change.removedId)
                                                                           : json(nullptr)}})}});
            }
            break;
    }
}

void InboxApi::AnnounceFault(const std::optional<FaultRule>& rule, std::uint64_t sequence,
                             EventHub& hub) {
    // An empty rule is published as well, so that open pages also learn when no fault is set any
    // more.
    hub.Publish(sequence, {{"fault", Dump(FaultJson(rule))}});
}

void InboxApi::AnnounceRequest(const RequestEntry& entry, std::uint64_t sequence, EventHub& hub) {
    if (hub.HasStreams()) {  // one per gateway request: skipped while nobody listens
        hub.Publish(sequence, {{"request", Dump(RequestJson(entry))}});
    }
}

// Wraps a handler in the checks that the routes share, in this order: admission by host, origin
// and login, then a well-formed query, then known parameter names. A handler can thus rely on all
// three. The stored lambda holds `this`, so the object must outlive the router's use of its
// routes.
void InboxApi::Add(server::Router& router, const char* method, const std::string& pattern,
                   std::vector<std::string> parameters, Handler handler, bool needsLogin) {
    router.Add(
        method, pattern, pattern,
        [this, parameters = std::move(parameters), handler = std::move(handler),
         needsLogin](const ExchangePtr& exchange) {
            if (!Admitted(exchange, needsLogin)) {
                return;
            }
            const std::optional<server::Parameters> query = exchange->Request().QueryParameters();
            if (!query) {
                exchange->Respond(ErrorResponse(400, "malformed query"));
                return;
            }
            // A name outside the route's list is refused, not ignored: a mistyped
            // "statsu=delivered" would otherwise return an unfiltered listing that looks like a
            // right answer. Routes with an empty list, the pages among them, take no parameters. A
            // new parameter must be added to its route's list before a handler can read it.
            for (const auto& [name, value] : *query) {
                if (std::find(parameters.begin(), parameters.end(), name) == parameters.end()) {
                    exchange->Respond(ErrorResponse(400, "unknown parameter: " + name));
                    return;
                }
            }
            // This guard covers just the handler's own call. Work that a handler leaves for a
            // timer or a waiter runs after it and must catch StoreError itself, as the listing in
            // ListMessages does.
            try {
                handler(exchange);
            } catch (const StoreError& error) {
                // A failing database (a full disk) is still answered in JSON.
                exchange->Respond(ErrorResponse(500, error.what()));
            }
        });
}

void InboxApi::AddRoutes(server::Router& router) {
    // Errors that the router reports through this format get the same {"error": ...} body as those
    // of the handlers, so a client needs one way to read them.
    router.SetErrorFormat([](int status, std::string_view words) {
        return ErrorResponse(status, std::string(words));
    });
    const std::string api = kApi;
    const std::string message = api + "/messages/{id}";
    Add(router, "GET", api + "/messages",
        {"q", "status", "recipient", "account", "limit", "before", "after", "wait_ms"},
        [this](const ExchangePtr& e) { ListMessages(e); });
    Add(router, "DELETE", api + "/messages", {}, [this](const ExchangePtr& e) {
        store_.RemoveAll();
        e->Respond(NoContent("cleared"));
    });
    Add(router, "GET", api + "/messages/latest", {}, [this](const ExchangePtr& e) {
        const std::optional<StoredMessage> latest = store_.Latest();
        e->Respond(latest ? JsonResponse(200, MessageJson(*latest, store_.Now()))
                          : ErrorResponse(404, "no message yet"));
    });
    Add(router, "GET", message, {}, [this](const ExchangePtr& e) {
        const std::optional<StoredMessage> found =
            store_.Find(e->Request().PathParameter("id").value_or(""));
        e->Respond(found ? JsonResponse(200, MessageJson(*found, store_.Now()))
                         : ErrorResponse(404, "no such message"));
    });
    Add(router, "DELETE", message, {}, [this](const ExchangePtr& e) {
        e->Respond(store_.Remove(e->Request().PathParameter("id").value_or(""))
                       ? NoContent("removed")
                       : ErrorResponse(404, "no such message"));
    });
    Add(router, "PUT", message + "/status", {}, [this](const ExchangePtr& e) { SetStatus(e); });
    Add(router, "GET", api + "/accounts", {}, [this](const ExchangePtr& e) {
        json accounts = json::array();
        for (const AccountSummary& account : store_.Accounts()) {
            accounts.push_back(AccountJson(account));
        }
        e->Respond(JsonResponse(200, accounts));
    });
    Add(router, "PUT", api + "/accounts/{login}/credit", {},
        [this](const ExchangePtr& e) { SetCredit(e); });
    Add(router, "GET", api + "/faults", {},
        [this](const ExchangePtr& e) { e->Respond(JsonResponse(200, FaultJson(faults_.Get()))); });
    Add(router, "PUT", api + "/faults", {}, [this](const ExchangePtr& e) { SetFaults(e); });
    Add(router, "DELETE", api + "/faults", {}, [this](const ExchangePtr& e) {
        faults_.Clear();
        e->Respond(NoContent("faults cleared"));
    });
    Add(router, "GET", api + "/requests",
        {"route", "outcome", "account", "message_id", "limit", "since", "before"},
        [this](const ExchangePtr& e) { ListRequests(e); });
    Add(router, "GET", api + "/requests/{sequence}", {}, [this](const ExchangePtr& e) {
        // Text that is no whole number ends in the same 404 as a number without an entry, because
        // both leave `found` empty.
        const std::optional<long long> sequence = server::WholeNumber(
            std::string(e->Request().PathParameter("sequence").value_or("")), kMaxSequence);
        const std::optional<RequestEntry> found =
            sequence ? requests_.Find(static_cast<std::uint64_t>(*sequence)) : std::nullopt;
        if (!found) {
            e->Respond(ErrorResponse(404, "no such entry in the request log"));
            return;
        }
        // The raw exchange is added only here; ListRequests sends the entries without it, which
        // keeps listings of up to 1000 entries small.
        json entry = RequestJson(*found);
        entry["raw"] = RawExchangeJson(*found);
        e->Respond(JsonResponse(200, entry));
    });
    Add(router, "DELETE", api + "/requests", {}, [this](const ExchangePtr& e) {
        requests_.Clear();
        e->Respond(NoContent("requests cleared"));
    });
    Add(router, "GET", api + "/events", {}, [this](const ExchangePtr& e) { OpenEvents(e); });
    // The trailing false lifts the login check for this route: a client without a session must be
    // able to reach it. Logout and the page assets below are open for the same reason, while the
    // host and origin checks still apply to them.
    Add(
        router, "POST", api + "/login", {}, [this](const ExchangePtr& e) { LogIn(e); }, false);
    Add(
        router, "POST", api + "/logout", {}, [this](const ExchangePtr& e) { LogOut(e); }, false);
    Add(router, "GET", "/metrics", {}, [this](const ExchangePtr& e) { ServeMetrics(e); });
    for (const PageAsset& page : PageAssets()) {
        Add(
            router, "GET", std::string(page.path), {},
            [this](const ExchangePtr& e) { ServeAsset(e); }, false);
    }
}

// Without a configured token everyone counts as logged in. Otherwise either proof is enough: the
// token itself in an Authorization field, for scripts, or the cookie of a session that LogIn made,
// for the page. A wrong bearer token does not end the check; the cookie is still tried.
bool InboxApi::LoggedIn(const server::HttpRequest& request) const {
    if (!access_.token) {
        return true;
    }
    if (const std::optional<std::string_view> authorization = request.Header("authorization")) {
        constexpr std::string_view kBearer = "Bearer ";
        // The prefix test must come first: it shows that the field has at least the length of
        // "Bearer ", and substr throws when its start lies past the end.
        if (authorization->substr(0, kBearer.size()) == kBearer &&
            SameText(authorization->substr(kBearer.size()), *access_.token)) {
            return true;
        }
    }
    if (const std::optional<std::string_view> cookies = request.Header("cookie")) {
        if (const std::optional<std::string> value = CookieValue(*cookies, kCookie)) {
            // Requests may look up, add and remove sessions at the same time, so each use of
            // sessions_ takes this lock, here and in LogIn and LogOut.
            std::lock_guard<std::mutex> lock(sessionsMutex_);
            return sessions_.count(*value) > 0;
        }
    }
    return false;
}

// On false the exchange has been answered. The host is checked first and for every route: a
// foreign domain name that resolves to this machine arrives with its own name in Host and is
// turned away, even for a GET. A missing or unreadable Host field is refused too. With no names
// configured, only loopback names pass.
bool InboxApi::Admitted(const ExchangePtr& exchange, bool needsLogin) const {
    const server::HttpRequest& request = exchange->Request();
    const std::optional<std::string_view> host = request.Header("host");
    const std::optional<std::string> name = host ? server::HostOfHostField(*host) : std::nullopt;
    const bool hostAllowed =
        name && (access_.hostNames.empty()
                     ? server::IsLoopbackAddress(*name)
                     : std::find(access_.hostNames.begin(), access_.hostNames.end(), *name) !=
                           access_.hostNames.end());
    if (!hostAllowed) {
        exchange->Respond(ErrorResponse(400, access_.hostNames.empty()
                                                 ? "the inbox answers loopback host names only"
                                                 : "the inbox does not answer this host name"));
        return false;
    }
    // A page of another origin may send requests, but may not change anything.
    const std::optional<std::string_view> origin = request.Header("origin");
    if (origin && request.method != "GET" && request.method != "HEAD" &&
        *origin != "http://" + std::string(*host)) {
        exchange->Respond(
            ErrorResponse(400, "requests from another origin may not change the inbox"));
        return false;
    }
    if (needsLogin && !LoggedIn(request)) {
        exchange->Respond(ErrorResponse(401, "login required"));
        return false;
    }
    return true;
}

void InboxApi::LogIn(const ExchangePtr& exchange) {
    if (!access_.token) {
        exchange->Respond(ErrorResponse(404, "the inbox has no login"));
        return;
    }
    json object;
    if (!ReadBodyObject(*exchange, object)) {
        return;
    }
    const auto token = object.find("token");
    // The order matters: get<std::string>() throws on a value of another type, so the token is
    // compared only once it is known to be a string.
    if (token == object.end() || !token->is_string() ||
        !SameText(token->get<std::string>(), *access_.token)) {
        exchange->Respond(ErrorResponse(401, "wrong token"));
        return;
    }
    // The client gets a random session value, not the token, so the token is never kept in the
    // browser's cookie. The session is stored before the answer leaves; a request sent right after
    // it is already recognised.
    const std::string session = RandomSession();
    {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        sessions_.insert(session);
    }
    HttpResponse response = NoContent("login");
    // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps browsers from sending
    // it with requests that other sites start. Having no Max-Age, it lasts as long as the browser
    // session.
    response.headers.emplace_back(
        "Set-Cookie", std::string(kCookie) + "=" + session + "; HttpOnly; SameSite=Strict; Path=/");
    exchange->Respond(std::move(response));
}

// Answers 204 whether or not there was a session, so a repeated logout does no harm. The session
// is erased on this side as well, since a kept copy of the cookie would otherwise go on working.
void InboxApi::LogOut(const ExchangePtr& exchange) {
    if (const std::optional<std::string_view> cookies = exchange->Request().Header("cookie")) {
        if (const std::optional<std::string> value = CookieValue(*cookies, kCookie)) {
            std::lock_guard<std::mutex> lock(sessionsMutex_);
            sessions_.erase(*value);
        }
    }
    HttpResponse response = NoContent("logout");
    // A browser replaces a cookie only when name and path match, so both must stay the same as in
    // LogIn. Max-Age=0 then makes it drop the cookie at once.
    response.headers.emplace_back(
        "Set-Cookie", std::string(kCookie) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    exchange->Respond(std::move(response));
}

void InboxApi::ServeAsset(const ExchangePtr& exchange) {
    for (const PageAsset& page : PageAssets()) {
        if (page.path == exchange->Request().path) {
            HttpResponse response;
            response.contentType = std::string(page.contentType);
            response.body = std::string(page.body);
            // "no-cache" lets the browser keep the file but makes it ask again before each use.
            // The policy limits the page to its own origin, with data: URLs allowed for images
            // alone, and forbids showing it in a frame. An asset that loads from elsewhere or uses
            // inline scripts would be blocked.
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

void InboxApi::SetStatus(const ExchangePtr& exchange) {
    json object;
    if (!ReadBodyObject(*exchange, object)) {
        return;
    }
    const auto status = object.find("status");
    const std::optional<DeliveryStatus> wanted = status != object.end() && status->is_string()
                                                     ? ParseStatus(status->get<std::string>())
                                                     : std::nullopt;
    // Pending is a status that ParseStatus knows and that listings can filter by, but it cannot be
    // set by hand. Any further field beside "status" is refused as well.
    if (!wanted || *wanted == DeliveryStatus::Pending || object.size() != 1) {
        exchange->Respond(ErrorResponse(
            400, R"(the body must be {"status": "delivered"} or {"status": "not_delivered"})"));
        return;
    }
    const std::optional<StoredMessage> changed =
        store_.SetStatus(exchange->Request().PathParameter("id").value_or(""), *wanted);
    exchange->Respond(changed ? JsonResponse(200, MessageJson(*changed, store_.Now()), "status")
                              : ErrorResponse(404, "no such message"));
}

void InboxApi::SetCredit(const ExchangePtr& exchange) {
    json object;
    if (!ReadBodyObject(*exchange, object)) {
        return;
    }
    const auto credit = object.find("credit");
    // The type is tested before the value is read, as get<double>() throws on a non-number. Both
    // ends of the range, 0 and 1000000000, are accepted.
    if (credit == object.end() || !credit->is_number() || object.size() != 1 ||
        !(credit->get<double>() >= 0 && credit->get<double>() <= kMaxCredit)) {
        exchange->Respond(
            ErrorResponse(400, R"(the body must be {"credit": AMOUNT}, 0 to 1000000000)"));
        return;
    }
    // Rounds, because a cast alone would cut off binary fractions: 0.29 * 100 is
    // 28.999999999999996 as a double, which llround makes 29 cents and a cast would make 28.
    const auto cents = static_cast<Cents>(std::llround(credit->get<double>() * 100));
    const std::optional<AccountSummary> changed =
        store_.SetCredit(exchange->Request().PathParameter("login").value_or(""), cents);
    exchange->Respond(changed ? JsonResponse(200, AccountJson(*changed), "credit")
                              : ErrorResponse(404, "no such account"));
}

void InboxApi::SetFaults(const ExchangePtr& exchange) {
    json object;
    if (!ReadBodyObject(*exchange, object)) {
        return;
    }
    // The rule is parsed and its account checked before faults_ is touched, so a refused request
    // leaves the current rule in force.
    FaultRuleOrError parsed = FaultRuleFromJson(object);
    if (!parsed.rule) {
        exchange->Respond(ErrorResponse(400, parsed.error));
        return;
    }
    if (parsed.rule->account) {
        const std::vector<AccountSummary> accounts = store_.Accounts();
        const bool known = std::any_of(accounts.begin(), accounts.end(), [&](const auto& account) {
            return account.login == *parsed.rule->account;
        });
        if (!known) {
            // The login is not repeated: it may be a mistyped password.
            exchange->Respond(ErrorResponse(400, "\"account\" is not an account of the sandbox"));
            return;
        }
    }
    faults_.Set(*parsed.rule);
    exchange->Respond(JsonResponse(200, FaultJson(faults_.Get()), "faults set"));
}

void InboxApi::ListRequests(const ExchangePtr& exchange) {
    const server::HttpRequest& request = exchange->Request();
    RequestFilter filter;
    filter.route = request.QueryValue("route");
    filter.outcome = request.QueryValue("outcome");
    filter.account = request.QueryValue("account");
    filter.messageId = request.QueryValue("message_id");
    const std::optional<long long> limit = NumberParameter(request, "limit", 1, kMaxLimit, 50);
    if (!limit) {
        exchange->Respond(ErrorResponse(400, "limit must be a whole number from 1 to 1000"));
        return;
    }
    filter.limit = static_cast<std::size_t>(*limit);
    // CursorParameter sends the error itself, and || stops at the first failure, so at most one
    // reply is made here.
    if (!CursorParameter(*exchange, "since", filter.since) ||
        !CursorParameter(*exchange, "before", filter.before)) {
        return;
    }
    const RequestList list = requests_.List(filter);
    json entries = json::array();
    for (const RequestEntry& entry : list.requests) {
        entries.push_back(RequestJson(entry));
    }
    exchange->Respond(JsonResponse(
        200, json{{"total", list.total}, {"newer", list.newer}, {"requests", entries}}));
}

// Reads the filters, then answers at once when something matches or no wait was asked for.
// Otherwise the request stays open, and a waiter in the hub and a timer compete to answer it.
void InboxApi::ListMessages(const ExchangePtr& exchange) {
    const server::HttpRequest& request = exchange->Request();
    MessageFilter filter;
    if (const std::optional<std::string> recipient = request.QueryValue("recipient")) {
        // The filter compares normalised numbers, so the parameter goes through GatewayNumber
        // first. A number it does not take is refused with 400 instead of giving a listing that
        // stays empty.
        filter.normalizedRecipient = GatewayNumber(*recipient);
        if (!filter.normalizedRecipient) {
            exchange->Respond(ErrorResponse(400, "recipient is not a number the gateway takes"));
            return;
        }
    }
    filter.account = request.QueryValue("account");
    filter.query = request.QueryValue("q");
    // A page that sends its search field empty, as "q=", gets the same listing as without "q".
    if (filter.query && filter.query->empty()) {
        filter.query.reset();
    }
    if (const std::optional<std::string> status = request.QueryValue("status")) {
        filter.status = ParseStatus(*status);
        if (!filter.status) {
            exchange->Respond(
                ErrorResponse(400, "status must be pending, delivered or not_delivered"));
            return;
        }
    }
    const std::optional<long long> limit = NumberParameter(request, "limit", 1, kMaxLimit, 50);
    if (!limit) {
        exchange->Respond(ErrorResponse(400, "limit must be a whole number from 1 to 1000"));
        return;
    }
    filter.limit = static_cast<std::size_t>(*limit);
    const std::optional<long long> waitMs = NumberParameter(request, "wait_ms", 0, kMaxWaitMs, 0);
    if (!waitMs) {
        exchange->Respond(ErrorResponse(400, "wait_ms must be a whole number from 0 to 60000"));
        return;
    }
    if (!CursorParameter(*exchange, "after", filter.after) ||
        !CursorParameter(*exchange, "before", filter.before)) {
        return;
    }

    // The lambda below takes the store by reference and the filter as a copy, because it can run
    // long after this handler has returned. The store must therefore outlive the pending timers
    // and waiters.
    Store& store = store_;
    // The listing as an answer, with the number of messages it holds.
    // Called later from timers and waiters, where no handler's guard
    // catches a failing database.
    auto listing = [&store, filter]() -> std::pair<std::size_t, HttpResponse> {
        try {
            const MessageList list = store.List(filter);
            json messages = json::array();
            const TimePoint now = store.Now();
            for (const StoredMessage& message : list.messages) {
                messages.push_back(MessageJson(message, now));
            }
            return {list.messages.size(), JsonResponse(200, json{{"total", list.total},
                                                                 {"newer", list.newer},
                                                                 {"messages", messages}})};
        } catch (const StoreError& error) {
            // The count of 1 stands for "there is something to answer": the failure is sent at
            // once, where a 0 would leave the client waiting until its time is up.
            return {1, ErrorResponse(500, error.what())};
        }
    };
    auto [found, first] = listing();
    if (found > 0 || *waitMs == 0) {
        exchange->Respond(std::move(first));
        return;
    }
    // Nothing matches yet: answer at the first message that does, or when
    // the time is up. The exchange takes only the first reply.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Run by the hub's waiter and once directly below. The listing is made first and `done`
    // claimed only when it holds something; claiming it on an empty listing would end the wait
    // without an answer. exchange(true) returns the old value, so of several calls at the same
    // moment just one sees false and replies.
    auto answerIfAny = [exchange, done, listing] {
        auto [count, answer] = listing();
        if (count > 0 && !done->exchange(true)) {
            exchange->Respond(std::move(answer));
        }
    };
    hub_.AddWaiter(done, answerIfAny);
    // When the time is up, the listing is made once more and sent even if empty, so the client
    // gets an ordinary 200 with no messages. If an answer has already gone out, `done` is true and
    // the timer does nothing.
    exchange->After(std::chrono::milliseconds(*waitMs), [exchange, done, listing] {
        if (!done->exchange(true)) {
            exchange->Respond(listing().second);
        }
    });
    // A message accepted between the first look and the waiter's start.
    answerIfAny();
}

void InboxApi::ServeMetrics(const ExchangePtr& exchange) {
    HttpResponse response;
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    // The figures come from separate calls, not from one snapshot, so a request that arrives in
    // between may show in some and not in others. The default filter sets no condition, which
    // makes `total` cover all the stored messages.
    response.body = MetricsText(requests_.Totals(), requests_.FaultTotals(), store_.Accounts(),
                                store_.List(MessageFilter{}).total);
    response.headers = {{"Cache-Control", "no-store"}};
    response.logOutcome = "metrics";
    exchange->Respond(std::move(response));
}

void InboxApi::OpenEvents(const ExchangePtr& exchange) {
    HttpResponse head;
    head.contentType = "text/event-stream; charset=utf-8";
    head.headers = {{"Cache-Control", "no-store"}};
    head.logOutcome = "events";
    // A HEAD request gets the header fields alone. Opening a stream for it would hold a connection
    // that has no body to carry.
    if (exchange->Request().method == "HEAD") {
        exchange->Respond(std::move(head));
        return;
    }
    std::shared_ptr<server::ResponseStream> stream = exchange->OpenStream(std::move(head));
    if (!stream) {
        return;
    }
    // A first frame, so that the client sees the stream open at once.
    stream->Write("retry: 2000\n: inbox events\n\n");
    // The stream is handed to the hub only after the first frame is written, so no event can come
    // before it. In that frame "retry: 2000" asks the client to wait 2000 ms before reconnecting,
    // and the line starting with a colon is a comment that clients skip.
    hub_.AddStream(std::move(stream));
}

}  // namespace kalvex::sandbox::inbox
