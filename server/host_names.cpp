// Reading a Host field's host and telling loopback names and addresses.
#include "host_names.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>

#include "text.h"

namespace kalvex::server {

// Both functions work on bare text: HostOfHostField strips port and brackets and folds case, which
// IsLoopbackAddress relies on, as it compares "localhost" exactly and parses numeric addresses
// without resolving names.
bool IsLoopbackAddress(std::string_view address) {
    if (address == "localhost") {
        return true;
    }
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

std::optional<std::string> HostOfHostField(std::string_view field) {
    const auto authority = boost::urls::parse_authority(field);
    if (!authority || authority->has_userinfo() || authority->host().empty()) {
        return std::nullopt;
    }
    return AsciiLower(authority->host_address());
}

}  // namespace kalvex::server
