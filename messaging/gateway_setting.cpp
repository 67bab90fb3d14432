// Reading the gateway setting and aiming the library's target with it.
#include "gateway_setting.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>

#include "curl_handles.h"

namespace kalvex::messaging {
namespace {

// inet_pton returns 1 only when the whole text is a well-formed address, and it accepts no
// brackets, so ParseGateway cuts them off before asking.
bool IsIpv6Address(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// An IPv4 address, or a host name: labels of letters, digits, "-" and "_"
// that neither begin nor end with "-", each 1 to 63 long, at most 253 in all.
bool IsHostNameOrIpv4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
        return true;
    }
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        // Without a further dot the count is npos and the label runs to the end. A trailing dot,
        // as in "a.", leaves an empty last label, which refuses the name.
        const std::string label = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789-_") != std::string::npos) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Whether libcurl takes `host` as the host of a URL, as every exchange will.
bool CurlTakesHost(const std::string& host) {
    const CurlUrl url(curl_url());
    return url && curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK;
}

}  // namespace

bool ParseGateway(const std::string& text, std::string& host, long& port) {
    std::string portText;
    std::string name;
    bool bracketed = false;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        // For "[::1]:80" the bracket closes at index 4: the name is the 3 characters "::1", index
        // 5 must be ":", and the port text starts at index 6.
        name = text.substr(1, close - 1);
        bracketed = true;
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                return false;
            }
            portText = text.substr(close + 2);
            if (portText.empty()) {
                return false;
            }
        }
    } else {
        // An IPv6 address without brackets fails here: "::1" leaves an empty name, and "fe80::1"
        // leaves the port text ":1", which the digit loop refuses.
        const std::size_t colon = text.find(':');
        name = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            if (portText.empty()) {
                return false;
            }
        }
    }
    if (bracketed ? !IsIpv6Address(name) : !IsHostNameOrIpv4(name)) {
        return false;
    }
    // The outputs are written from here on, before the port is checked, so a caller may use `host`
    // and `port` only when the result is true.
    host = bracketed ? "[" + name + "]" : name;
    if (!CurlTakesHost(host)) {
        return false;
    }
    port = 0;
    for (const char c : portText) {
        // Testing the size before each multiplication keeps `port` at 655359 or less, so a long
        // run of digits cannot overflow it. A value such as 65536 can leave the loop and is
        // refused by the final range check.
        if (c < '0' || c > '9' || port > 65535) {
            return false;
        }
        port = port * 10 + (c - '0');
    }
    // An explicit port 0 is refused, which keeps 0 free to mean that the text names no port, as
    // TargetFor reads it.
    return portText.empty() || (port >= 1 && port <= 65535);
}

// `target` is a copy, so the caller's own stays unchanged. One host setting replaces the hosts of
// both APIs.
GatewayTarget TargetFor(const GatewaySetting& setting, GatewayTarget target) {
    if (!setting.host.empty()) {
        target.xmlApiHost = setting.host;
        target.directApiHost = setting.host;
    }
    if (setting.port != 0) {
        target.port = setting.port;
    }
    if (!setting.caFile.empty()) {
        target.caFile = setting.caFile;
    }
    return target;
}

}  // namespace kalvex::messaging
