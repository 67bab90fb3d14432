// The gateway's three endpoints on the server's router, and the form each
// answer leaves in: a reply, or a fault of the connection.
#include "gateway_routes.h"

#include <memory>
#include <string>
#include <utility>

#include "connection_faults.h"

namespace kalvex::sandbox {
namespace {

using server::Exchange;
using server::HttpResponse;

std::string Parameter(const Exchange& exchange, std::string_view name) {
    return exchange.Request().QueryValue(name).value_or("");
}

// One request as the request log shows it, from its start to its answer.
class LoggedRequest {
  public:
    LoggedRequest(const Exchange& exchange, const Gateway& gateway, std::string route)
        : start_(std::chrono::steady_clock::now()) {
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
        entry_.messageId = answer.messageId;
        if (answer.form == Answer::Form::Reply || answer.form == Answer::Form::Stall) {
            entry_.httpStatus = answer.httpStatus;
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start_ + answer.delay;
        entry_.durationMs = took.count();
        log.Add(std::move(entry_));
    }

  private:
    const std::chrono::steady_clock::time_point start_;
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
