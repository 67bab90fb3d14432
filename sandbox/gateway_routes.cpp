// The gateway's three endpoints on the server's router, and the form each
// answer leaves in: a reply, or a fault of the connection.
#include "gateway_routes.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "connection_faults.h"
#include "password_mask.h"
#include "state/received_text.h"
#include "unicode_text.h"

namespace kalvex::sandbox {
namespace {

using server::Exchange;
using server::HttpResponse;

std::string Parameter(const Exchange& exchange, std::string_view name) {
    return exchange.Request().QueryValue(name).value_or("");
}

// Header fields whose whole value is a secret.
bool SecretHeader(std::string_view name) {
    return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

// `text` as UTF-8 for the inbox: as it is when it is UTF-8, else read as
// Windows-1250 (the gateway's own encoding); cut after kMaxRawBodyBytes.
std::string ShownBody(std::string_view text, bool& cut) {
    cut = text.size() > state::kMaxRawBodyBytes;
    std::size_t end = std::min(text.size(), state::kMaxRawBodyBytes);
    // A cut inside a UTF-8 sequence goes back to its start.
    while (cut && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    const std::string kept(text.substr(0, end));
    return messaging::IsValidUtf8(kept) ? kept : state::Utf8FromWindows1250(kept);
}

// The query with the value of each "password" parameter replaced by "***".
std::string MaskedQuery(std::string_view query) {
    std::string masked;
    while (true) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const std::size_t equals = pair.find('=');
        masked += pair.substr(0, equals) == "password" && equals != std::string_view::npos
                      ? std::string("password=***")
                      : std::string(pair);
        if (end == std::string_view::npos) {
            return masked;
        }
        masked += '&';
        query.remove_prefix(end + 1);
    }
}

// The request as it came, the password masked everywhere.
std::shared_ptr<state::RawExchange> RawRequest(const server::HttpRequest& request,
                                               const messaging::PasswordMask& mask) {
    auto raw = std::make_shared<state::RawExchange>();
    raw->target =
        mask.Apply(request.path + (request.query.empty() ? "" : "?") + MaskedQuery(request.query));
    for (const auto& [name, value] : request.headers) {
        raw->headers.emplace_back(name, SecretHeader(name) ? "***" : mask.Apply(value));
    }
    raw->body = mask.Apply(ShownBody(request.body, raw->bodyCut));
    return raw;
}

const char* FormName(Answer::Form form) {
    switch (form) {
        case Answer::Form::Drop:
            return "closed";
        case Answer::Form::Reset:
            return "reset";
        case Answer::Form::Stall:
            return "stalled";
        case Answer::Form::Reply:
            break;
    }
    return "reply";
}

// One request as the request log shows it, from its start to its answer.
class LoggedRequest {
  public:
    LoggedRequest(const Exchange& exchange, const Gateway& gateway, std::string route)
        : start_(std::chrono::steady_clock::now()),
          mask_(Parameter(exchange, "password")),
          raw_(RawRequest(exchange.Request(), mask_)) {
        entry_.time = std::chrono::system_clock::now();
        entry_.method = exchange.Request().method;
        entry_.route = std::move(route);
        const std::string login = Parameter(exchange, "login");
        if (!login.empty() && gateway.IsAccount(login)) {
            entry_.account = login;  // a login of the sandbox's accounts only
        }
    }

    // Logs the `answer` that leaves after its delay.
    void Log(state::RequestLog& log, const Answer& answer) {
        entry_.recipient = answer.recipient;
        entry_.outcome = answer.logOutcome;
        entry_.result = answer.result;
        entry_.fault = answer.fault;
        if (answer.messageId) {
            entry_.messageId = answer.messageId;
        }
        if (answer.form == Answer::Form::Reply || answer.form == Answer::Form::Stall) {
            entry_.httpStatus = answer.httpStatus;
        }
        raw_->answerForm = FormName(answer.form);
        if (answer.form != Answer::Form::Drop && answer.form != Answer::Form::Reset) {
            raw_->answerContentType = answer.contentType;
        }
        if (answer.form == Answer::Form::Reply) {
            raw_->answerBody = mask_.Apply(ShownBody(answer.body, raw_->answerBodyCut));
        }
        entry_.raw = std::move(raw_);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start_ + answer.delay;
        entry_.durationMs = took.count();
        log.Add(std::move(entry_));
    }

    // The message a delivery report asks about.
    void AskedAbout(const std::string& id) {
        constexpr std::size_t kLongestId = 100;  // ids are 12 characters; anything longer is cut
        if (!id.empty()) {
            entry_.messageId = mask_.Apply(state::ValidUtf8(id.substr(0, kLongestId)));
        }
    }

  private:
    const std::chrono::steady_clock::time_point start_;
    const messaging::PasswordMask mask_;
    std::shared_ptr<state::RawExchange> raw_;
    state::RequestEntry entry_;
};

// Sends `answer` in its form (a reply, or a fault of the connection),
// held back by its delay when it has one.
void Reply(const std::shared_ptr<Exchange>& exchange, Answer answer) {
    HttpResponse response;
    response.status = answer.httpStatus;
    response.contentType = std::move(answer.contentType);
    response.body = std::move(answer.body);
    response.logOutcome = answer.outcome;
    if (answer.form == Answer::Form::Reply) {
        if (answer.delay.count() > 0) {
            exchange->RespondAfter(answer.delay, std::move(response));
        } else {
            exchange->Respond(std::move(response));
        }
        return;
    }
    const ConnectionFault fault = answer.form == Answer::Form::Drop    ? ConnectionFault::kDrop
                                  : answer.form == Answer::Form::Reset ? ConnectionFault::kReset
                                                                       : ConnectionFault::kStall;
    auto act = [exchange, fault, response = std::move(response)]() mutable {
        AnswerWithFault(*exchange, fault, std::move(response));
    };
    if (answer.delay.count() > 0) {
        exchange->After(answer.delay, std::move(act));
    } else {
        act();
    }
}

std::string ContentType(const Exchange& exchange) {
    return std::string(exchange.Request().Header("content-type").value_or(""));
}

}  // namespace

void AddGatewayRoutes(server::Router& router, Gateway& gateway, state::RequestLog& log) {
    router.Add("POST", "/apixml30/receiver", "/apixml30/receiver",
               [&gateway, &log](const std::shared_ptr<Exchange>& exchange) {
                   LoggedRequest logged(*exchange, gateway, "/apixml30/receiver");
                   const std::string login = Parameter(*exchange, "login");
                   const std::string password = Parameter(*exchange, "password");
                   Answer answer = gateway.Send({login, password}, exchange->Request().body,
                                                ContentType(*exchange));
                   logged.Log(log, answer);
                   Reply(exchange, std::move(answer));
               });
    router.Add("POST", "/apixml30/sender", "/apixml30/sender",
               [&gateway, &log](const std::shared_ptr<Exchange>& exchange) {
                   LoggedRequest logged(*exchange, gateway, "/apixml30/sender");
                   logged.AskedAbout(Parameter(*exchange, "id"));
                   const std::string login = Parameter(*exchange, "login");
                   const std::string password = Parameter(*exchange, "password");
                   Answer answer = gateway.DeliveryReport(
                       {login, password}, Parameter(*exchange, "act"), Parameter(*exchange, "id"));
                   logged.Log(log, answer);
                   Reply(exchange, std::move(answer));
               });
    router.Add("POST", "*/receiver.asp", "/receiver.asp",
               [&gateway, &log](const std::shared_ptr<Exchange>& exchange) {
                   LoggedRequest logged(*exchange, gateway, "/receiver.asp");
                   Answer answer = gateway.DirectBatch(exchange->Request().body);
                   logged.Log(log, answer);
                   Reply(exchange, std::move(answer));
               });
}

}  // namespace kalvex::sandbox
