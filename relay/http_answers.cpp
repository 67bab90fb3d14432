// Building the relay's JSON answers and errors as HTTP responses.
#include "http_answers.h"

#include "group_commit.h"
#include "json_views.h"

namespace kalvex::relay {

// Turns JSON bodies into uncacheable HTTP responses, all of them through JsonResponse:
// ErrorResponse gives it ErrorJson's object with the log outcome "error", and NotQueuedResponse
// builds its 503 on top of that. Text that is not valid UTF-8 is replaced while dumping, where
// nlohmann's default would throw.
server::HttpResponse JsonResponse(int status, const nlohmann::json& body, std::string logOutcome) {
    server::HttpResponse response;
    response.status = status;
    response.contentType = "application/json; charset=utf-8";
    response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    response.headers = {{"Cache-Control", "no-store"}};
    response.logOutcome = std::move(logOutcome);
    return response;
}

server::HttpResponse ErrorResponse(int status, const std::string& message,
                                   const std::map<std::string, std::string>& fields) {
    return JsonResponse(status, ErrorJson(message, fields), "error");
}

server::HttpResponse NotQueuedResponse(const std::string& error) {
    // rfind from position 0 tests for the prefix alone, which is then cut from the text shown;
    // only such an error leaves open whether the message was kept.
    server::HttpResponse response =
        error.rfind(kOutcomeUnknown, 0) == 0
            ? ErrorResponse(503, "outcome unknown: " + error.substr(kOutcomeUnknown.size()) +
                                     "; it may have been queued: retry only with the same "
                                     "Idempotency-Key")
            : ErrorResponse(503, "not queued: " + error + "; nothing was kept");
    response.headers.emplace_back("Retry-After", "5");
    return response;
}

}  // namespace kalvex::relay
