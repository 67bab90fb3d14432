// The relay's JSON answers as HTTP responses.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "server/exchange.h"

namespace kalvex::relay {

server::HttpResponse JsonResponse(int status, const nlohmann::json& body,
                                  std::string logOutcome = {});
server::HttpResponse ErrorResponse(int status, const std::string& message,
                                   const std::map<std::string, std::string>& fields = {});

// The 503 for a message a commit did not queue (`error` from GroupCommit):
// nothing was kept, or, when its outcome is unknown, it may have been.
server::HttpResponse NotQueuedResponse(const std::string& error);

}  // namespace kalvex::relay
