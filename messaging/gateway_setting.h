// The gateway setting every sending program reads (HOST[:PORT], where HOST
// is a host name, an IPv4 address or an IPv6 address in brackets) and the
// library's gateway target it aims.
#pragma once

#include <string>

#include "gateway_target.h"

namespace kalvex::messaging {

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT, where HOST is a host name or an
// IPv4 address; false for anything else. An IPv6 `host` keeps its brackets,
// as a URL writes it. `port` is 0 when the text names none.
bool ParseGateway(const std::string& text, std::string& host, long& port);

// Where a program's settings send: "" or 0 keeps the target's own value.
struct GatewaySetting {
    std::string host;    // "" = the library's built-in host; IPv6 in brackets
    long port = 0;       // 0 = the library's built-in port
    std::string caFile;  // "" = the library's built-in choice
};

// `target` aimed as `setting` says.
GatewayTarget TargetFor(const GatewaySetting& setting, GatewayTarget target);

}  // namespace kalvex::messaging
