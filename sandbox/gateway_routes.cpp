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

// Sends `answer`, held back by its delay when it has one.
void Reply(Exchange& exchange, Answer answer) {
    HttpResponse response;
    response.status = answer.httpStatus;
    response.contentType = std::move(answer.contentType);
    response.body = std::move(answer.body);
    response.logOutcome = std::move(answer.outcome);
    if (answer.delay.count() > 0) {
        exchange.RespondAfter(answer.delay, std::move(response));
    } else {
        exchange.Respond(std::move(response));
    }
}

}  // namespace

void AddGatewayRoutes(server::Router& router, Gateway& gateway) {
    router.Add("POST", "/apixml30/receiver", "/apixml30/receiver",
               [&gateway](const std::shared_ptr<Exchange>& exchange) {
                   const std::string login = Parameter(*exchange, "login");
                   const std::string password = Parameter(*exchange, "password");
                   Reply(*exchange, gateway.Send({login, password}, exchange->Request().body));
               });
    router.Add("POST", "/apixml30/sender", "/apixml30/sender",
               [&gateway](const std::shared_ptr<Exchange>& exchange) {
                   const std::string login = Parameter(*exchange, "login");
                   const std::string password = Parameter(*exchange, "password");
                   Reply(*exchange,
                         gateway.DeliveryReport({login, password}, Parameter(*exchange, "act"),
                                                Parameter(*exchange, "id")));
               });
    router.Add("POST", "*/receiver.asp", "/receiver.asp",
               [&gateway](const std::shared_ptr<Exchange>& exchange) {
                   Reply(*exchange, gateway.DirectBatch(exchange->Request().body));
               });
}

}  // namespace kalvex::sandbox
