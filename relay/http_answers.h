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

}  // namespace kalvex::relay
