// The gateway's three endpoints on a router: the request's query and body
// go to Gateway, its Answer back to the client.
#pragma once

#include "gateway.h"
#include "server/exchange.h"
#include "state/requests.h"

namespace kalvex::sandbox {

// Adds POST "/apixml30/receiver", "/apixml30/sender" and "*/receiver.asp"
// (below any prefix). `gateway` must outlive the router's use.
void AddGatewayRoutes(server::Router& router, Gateway& gateway, state::RequestLog& log);

}  // namespace kalvex::sandbox
