// The operators' commands' line to a running relay: one request at a time
// to its HTTP API over libcurl, the bearer token in the Authorization field
// (never in the URL, never printed), with a bound on every request.
#pragma once

#include <string>

#include "relay_config.h"

namespace kalvex::relay {

struct RelayAnswer {
    long status = 0;       // 0: no answer (see error)
    std::string body;      // as the relay sent it
    std::string error;     // why no answer came; "" with one
    bool reached = false;  // with no answer: the request may have reached the relay
};

// The relay's own address for its configuration: its listen address (a
// wildcard one as loopback) and port, "http://127.0.0.1:9725".
std::string RelayUrl(const RelayConfig& config);

class RelayClient {
  public:
    // `baseUrl` "http://host:port" (a trailing "/" is fine); `token` "" for
    // none; every request ends after `timeoutMs`.
    RelayClient(std::string baseUrl, std::string token, long timeoutMs);

    RelayAnswer Get(const std::string& target);
    // POST with a JSON body ("" for none).
    RelayAnswer Post(const std::string& target, const std::string& jsonBody = "");

    const std::string& BaseUrl() const { return baseUrl_; }

  private:
    RelayAnswer Request(bool post, const std::string& target, const std::string& body);

    std::string baseUrl_;
    std::string token_;
    long timeoutMs_;
};

}  // namespace kalvex::relay
