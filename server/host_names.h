// The names a request's Host field may carry, and which of them are the
// loopback interface's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvex::server {

// Whether `address` is "localhost" or an IPv4 (127/8), IPv6 (::1) or
// IPv4-mapped loopback address.
bool IsLoopbackAddress(std::string_view address);

// The host of a Host field without its port and brackets, lower-cased:
// "[::1]:80" -> "::1", "LocalHost:8" -> "localhost"; nullopt when the field
// is no host and port.
std::optional<std::string> HostOfHostField(std::string_view field);

}  // namespace kalvex::server
