// The relay's HTTP API handlers: messages in (checked, committed, answered
// 202), the rows and their state, health and metrics.
#include "intake.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "alert_intake.h"
#include "http_answers.h"
#include "json_views.h"
#include "list_query.h"
#include "message_request.h"
#include "sent_text.h"

namespace kalvex::relay {
namespace {

using nlohmann::json;
using server::HttpResponse;

// An exchange that tells `answered` the status of its answer (the first
// one: only the first is sent).
class WatchedExchange final : public server::Exchange {
  public:
    WatchedExchange(std::shared_ptr<server::Exchange> inner, std::function<void(int)> answered)
        : inner_(std::move(inner)), answered_(std::move(answered)) {}

    const server::HttpRequest& Request() const override { return inner_->Request(); }
    void Respond(HttpResponse response) override {
        // The status is read before the response is moved away, and the observer runs before the
        // answer is handed on.
        Answered(response.status);
        inner_->Respond(std::move(response));
    }
    void RespondAfter(std::chrono::milliseconds delay, HttpResponse response) override {
        Answered(response.status);
        inner_->RespondAfter(delay, std::move(response));
    }
    void TakeOver(server::TakeOverHandler takeOver) override {
        inner_->TakeOver(std::move(takeOver));
    }
    std::shared_ptr<server::ResponseStream> OpenStream(HttpResponse head) override {
        return inner_->OpenStream(std::move(head));
    }
    void After(std::chrono::milliseconds delay, std::function<void()> action) override {
        inner_->After(delay, std::move(action));
    }
    bool ClientConnected() const override { return inner_->ClientConnected(); }

  private:
    void Answered(int status) {
        // exchange returns the old value, so even with answers from two threads one caller alone
        // sees false and reports; later answers still reach inner_.
        if (!done_.exchange(true)) {
            answered_(status);
        }
    }

    std::shared_ptr<server::Exchange> inner_;
    std::function<void(int)> answered_;
    std::atomic<bool> done_{false};
};

// Equal in time that does not depend on where the texts differ.
bool SameSecret(std::string_view given, std::string_view expected) {
    // A length mismatch marks the result from the start: given "abab" and expected "ab" match at
    // each wrapped position, yet differ by this 1.
    unsigned difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // Wrapping the index keeps it inside expected while the loop still runs over the whole of
        // given; the empty case avoids a modulo by zero.
        const char other = expected.empty() ? '\0' : expected[i % expected.size()];
        difference |= static_cast<unsigned char>(given[i] ^ other);
    }
    return difference == 0;
}

// The credentials of an "Authorization: Bearer TOKEN" header: the scheme in
// any case (RFC 9110, 11.1), blanks after it; nullopt for another scheme.
std::optional<std::string_view> BearerCredentials(std::string_view header) {
    constexpr std::string_view kScheme = "bearer";
    // The size test comes first so that the character after the scheme exists; requiring a blank
    // there refuses "Bearerabc".
    if (header.size() <= kScheme.size() ||
        strncasecmp(header.data(), kScheme.data(), kScheme.size()) != 0 ||
        (header[kScheme.size()] != ' ' && header[kScheme.size()] != '\t')) {
        return std::nullopt;
    }
    header.remove_prefix(kScheme.size());
    // With nothing but blanks left, find_first_not_of gives npos; min turns that into the full
    // length, and the result is an empty view instead of undefined behaviour.
    header.remove_prefix(std::min(header.find_first_not_of(" \t"), header.size()));
    return header;
}

// True when the body says it is JSON: "application/json", parameters aside.
bool IsJsonBody(const server::HttpRequest& request) {
    const std::optional<std::string_view> type = request.Header("content-type");
    if (!type) {
        return false;
    }
    // Without a ';' find gives npos and substr keeps the whole value. "Application/JSON ;
    // charset=utf-8" becomes "Application/JSON " here, loses its blank below and matches
    // regardless of case.
    std::string_view media = type->substr(0, type->find(';'));
    const std::size_t end = media.find_last_not_of(" \t");
    media = media.substr(0, end == std::string_view::npos ? 0 : end + 1);
    media.remove_prefix(std::min(media.find_first_not_of(" \t"), media.size()));
    constexpr std::string_view kJson = "application/json";
    // Equal sizes are needed first: strncasecmp alone would accept "application/json-seq" as a
    // prefix match.
    return media.size() == kJson.size() &&
           strncasecmp(media.data(), kJson.data(), kJson.size()) == 0;
}

std::optional<std::int64_t> WholeNumber(const std::string& text) {
    // At most 18 digits, so the largest value, 999999999999999999, fits in 64 bits and strtoll
    // cannot overflow. Signs, blanks and an empty text give nullopt; "007" gives 7.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Intake::Intake(Queue& queue, GroupCommit& commit, std::function<std::string()> metricsText,
               AlertIntake* alerts, IntakeSettings settings)
    : queue_(queue),
      commit_(commit),
      metricsText_(std::move(metricsText)),
      alerts_(alerts),
      settings_(std::move(settings)) {}

// Binds paths to handlers that capture this, so the Intake must outlive the router. Only the two
// POST routes go through Watched, so errors of the GET routes do not reach intakeError.
void Intake::AddRoutes(server::Router& router) {
    // The server's own answers (404, 405, 413, ...) as JSON errors too.
    router.SetErrorFormat([](int status, std::string_view words) {
        return ErrorResponse(status, std::string(words));
    });
    router.Add("POST", "/api/v1/messages", "/api/v1/messages",
               [this](ExchangePtr exchange) { PostMessage(Watched(exchange, "messages")); });
    router.Add("GET", "/api/v1/messages", "/api/v1/messages",
               [this](ExchangePtr exchange) { GetMessages(exchange); });
    router.Add("GET", "/api/v1/messages/*", "/api/v1/messages/{id}",
               [this](ExchangePtr exchange) { GetMessages(exchange); });
    router.Add("GET", "/api/v1/relays", "/api/v1/relays",
               [this](ExchangePtr exchange) { GetRelays(exchange); });
    router.Add("GET", "/healthz", "/healthz",
               [this](ExchangePtr exchange) { GetHealth(exchange); });
    router.Add("GET", "/metrics", "/metrics",
               [this](ExchangePtr exchange) { GetMetrics(exchange); });
    router.Add("POST", "/alertmanager/*", "/alertmanager/{route}",
               [this](ExchangePtr exchange) { PostAlerts(Watched(exchange, "alertmanager")); });
}

// Wraps the exchange only when there is someone to tell. The callback is copied into the wrapper,
// while endpoint is kept as a bare pointer and must outlive the exchange, as the string literals
// in AddRoutes do.
Intake::ExchangePtr Intake::Watched(ExchangePtr exchange, const char* endpoint) const {
    if (!settings_.intakeError) {
        return exchange;
    }
    auto counted = settings_.intakeError;
    return std::make_shared<WatchedExchange>(std::move(exchange),
                                             [counted = std::move(counted), endpoint](int status) {
                                                 if (status >= 400) {
                                                     counted(endpoint, status);
                                                 }
                                             });
}

// On false the 401 has already been sent, so the caller must return without answering. An empty
// configured token lets each request through before the header is looked at.
bool Intake::Authorized(const ExchangePtr& exchange) const {
    if (settings_.bearerToken.empty()) {
        return true;
    }
    const std::optional<std::string_view> header = exchange->Request().Header("authorization");
    const std::optional<std::string_view> credentials =
        header ? BearerCredentials(*header) : std::nullopt;
    if (credentials && SameSecret(*credentials, settings_.bearerToken)) {
        return true;
    }
    HttpResponse response = ErrorResponse(401, "a bearer token is required");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    exchange->Respond(std::move(response));
    return false;
}

bool Intake::JsonBody(const ExchangePtr& exchange) const {
    if (IsJsonBody(exchange->Request())) {
        return true;
    }
    HttpResponse response =
        ErrorResponse(415, "the body must be JSON, sent as Content-Type: application/json");
    response.headers.emplace_back("Accept-Post", "application/json");
    exchange->Respond(std::move(response));
    return false;
}

void Intake::PostMessage(const ExchangePtr& exchange) {
    // The || stops at the first refusal, so one answer is sent: without a valid token it is 401,
    // whatever the content type.
    if (!Authorized(exchange) || !JsonBody(exchange)) {
        return;
    }
    std::optional<std::string> headerKey;
    if (const auto key = exchange->Request().Header("idempotency-key")) {
        headerKey = std::string(*key);
    }
    RequestCheck check = CheckMessageRequest(exchange->Request().body, headerKey, "api:");
    // The reloadable limit wins over the fixed one when it is given; 0 from the one in use
    // switches the check off.
    const std::size_t maxParts =
        settings_.maxPartsNow ? settings_.maxPartsNow() : settings_.maxParts;
    // Parts are counted only for a message that passed the other checks. With a limit of 3, a text
    // taking 4 parts becomes a problem of the field "text" and is answered 400 below; exactly 3
    // passes.
    if (check.problems.empty() && maxParts != 0) {
        const std::size_t parts = SentLength(check.message.text).parts;
        if (parts > maxParts) {
            check.problems["text"] = "takes " + std::to_string(parts) +
                                     " SMS parts as sent, more than max_parts " +
                                     std::to_string(maxParts);
        }
    }
    if (!check.problems.empty()) {
        exchange->Respond(ErrorResponse(400, "the request is not usable", check.problems));
        return;
    }
    // The answer to a usable request comes from this callback, once the commit has an outcome. It
    // holds the shared exchange so that it stays alive after PostMessage returns; check.message is
    // moved from and must not be read again.
    commit_.Submit(std::move(check.message), [exchange](std::optional<Queued> queued,
                                                        const std::string& error) {
        if (!queued) {
            exchange->Respond(NotQueuedResponse(error));
            return;
        }
        // A conflict also arrives as a filled Queued, so it has to be tested before the 202 is
        // built.
        if (queued->conflict) {
            exchange->Respond(ErrorResponse(422,
                                            "the idempotency key was used before with another body "
                                            "(recipients, text or expiry): nothing was queued"));
            return;
        }
        HttpResponse response =
            JsonResponse(202, QueuedJson(*queued), queued->repeated ? "repeated" : "queued");
        // A repeated key also gets 202 with ids; the header and the log outcome tell it from a new
        // message.
        if (queued->repeated) {
            response.headers.emplace_back("Idempotent-Replayed", "true");
        }
        exchange->Respond(std::move(response));
    });
}

// Serves both one row and the listing. A QueueError from Find or List becomes a 503, so the caller
// can tell an unreadable queue from a missing row.
void Intake::GetMessages(const ExchangePtr& exchange) {
    if (!Authorized(exchange)) {
        return;
    }
    const server::HttpRequest& request = exchange->Request();
    try {
        constexpr std::string_view kPrefix = "/api/v1/messages/";
        // The prefix is 17 characters: "/api/v1/messages/42" is longer and leaves "42" as the id,
        // while "/api/v1/messages" has 16 and falls to the listing.
        if (request.path.size() > kPrefix.size()) {
            const std::optional<std::int64_t> id =
                WholeNumber(server::PercentDecode(request.path.substr(kPrefix.size())));
            const std::optional<Delivery> row = id ? queue_.Find(*id) : std::nullopt;
            if (!row) {
                exchange->Respond(ErrorResponse(404, "no such message"));
                return;
            }
            exchange->Respond(JsonResponse(200, DeliveryJson(*row, true)));
            return;
        }
        const ListQuery query = ReadListQuery(request, settings_.now ? settings_.now() : NowMs());
        if (!query.error.empty()) {
            exchange->Respond(ErrorResponse(400, query.error, query.problems));
            return;
        }
        json messages = json::array();
        for (const Delivery& row : queue_.List(query.filter)) {
            messages.push_back(DeliveryJson(row, false));
        }
        exchange->Respond(JsonResponse(200, json{{"messages", std::move(messages)}}));
    } catch (const QueueError& failure) {
        exchange->Respond(
            ErrorResponse(503, std::string("the queue cannot be read: ") + failure.what()));
    }
}

// Asks for no token. Both failures, a reported problem and an unreadable queue, give 503, so a
// probe needs only the status.
void Intake::GetHealth(const ExchangePtr& exchange) {
    try {
        const Depth depth = queue_.Measure();
        const std::string problem = settings_.problem ? settings_.problem() : std::string();
        if (!problem.empty()) {
            exchange->Respond(JsonResponse(
                503, json{{"status", "failing"}, {"error", problem}, {"queued", depth.pending}}));
            return;
        }
        exchange->Respond(JsonResponse(200, json{{"status", "ok"}, {"queued", depth.pending}}));
    } catch (const QueueError& failure) {
        exchange->Respond(JsonResponse(
            503, json{{"status", "failing"},
                      {"error", std::string("the queue cannot be read: ") + failure.what()}}));
    }
}

// The status is left at HttpResponse's default. metricsText_ is called unchecked, so the
// constructor must be given a callable.
void Intake::GetMetrics(const ExchangePtr& exchange) {
    if (!Authorized(exchange)) {
        return;
    }
    HttpResponse response;
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    response.body = metricsText_();
    exchange->Respond(std::move(response));
}

void Intake::GetRelays(const ExchangePtr& exchange) {
    if (!Authorized(exchange)) {
        return;
    }
    try {
        // One reading serves both Members and MemberJson, so the lease of each row is judged at
        // the same moment.
        const std::int64_t nowMs = settings_.now ? settings_.now() : 0;
        json relays = json::array();
        for (const Member& member : queue_.Members(nowMs)) {
            relays.push_back(MemberJson(member, settings_.relay, nowMs));
        }
        exchange->Respond(JsonResponse(200, json{{"relays", std::move(relays)}}));
    } catch (const QueueError& failure) {
        exchange->Respond(
            ErrorResponse(503, std::string("the queue cannot be read: ") + failure.what()));
    }
}

void Intake::PostAlerts(const ExchangePtr& exchange) {
    if (!Authorized(exchange) || !JsonBody(exchange)) {
        return;
    }
    // Checked after the token and the content type, so those refusals come first even with no
    // routes; past this point the exchange is left to Handle.
    if (alerts_ == nullptr) {
        exchange->Respond(ErrorResponse(404, "no Alertmanager routes are configured"));
        return;
    }
    alerts_->Handle(exchange);
}

}  // namespace kalvex::relay
