#include "gateway_routes.h"

#include <memory>
#include <string>
#include <utility>

namespace kalvex::sandbox {
namespace {

using server::Exchange;
using server::HttpResponse;

std::string Parameter(const Exchange& exchange, std::string_view name) {
    return exchange.Request().QueryValue(name).value_or("");
}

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
    auto act = [exchange, form = answer.form, outcome = std::move(answer.outcome),
                response = std::move(response)]() mutable {
        switch (form) {
            case Answer::Form::Drop:
                exchange->Drop(std::move(outcome));
                break;
            case Answer::Form::Reset:
                exchange->Reset(std::move(outcome));
                break;
            case Answer::Form::Stall:
                exchange->Stall(std::move(response));
                break;
            case Answer::Form::Reply:
                break;
        }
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

void AddGatewayRoutes(server::Router& router, Gateway& gateway) {
    router.Add("POST", "/apixml30/receiver", "/apixml30/receiver",
               [&gateway](const std::shared_ptr<Exchange>& exchange) {
                   const std::string login = Parameter(*exchange, "login");
                   const std::string password = Parameter(*exchange, "password");
                   Reply(exchange, gateway.Send({login, password}, exchange->Request().body,
                                                ContentType(*exchange)));
               });
    router.Add("POST", "/apixml30/sender", "/apixml30/sender",
               [&gateway](const std::shared_ptr<Exchange>& exchange) {
                   const std::string login = Parameter(*exchange, "login");
                   const std::string password = Parameter(*exchange, "password");
                   Reply(exchange,
                         gateway.DeliveryReport({login, password}, Parameter(*exchange, "act"),
                                                Parameter(*exchange, "id")));
               });
    router.Add("POST", "*/receiver.asp", "/receiver.asp",
               [&gateway](const std::shared_ptr<Exchange>& exchange) {
                   Reply(exchange, gateway.DirectBatch(exchange->Request().body));
               });
}

}  // namespace kalvex::sandbox
