// A GatewayTarget aimed at a loopback test peer, trusting the test CA, with
// time limits short enough for tests of stalled exchanges.
#pragma once

#include <cstdint>

#include "gateway_target.h"
#include "tls_peer.h"

namespace kalvex::test {

inline GatewayTarget PeerTarget(std::uint16_t port) {
    GatewayTarget target;
    target.xmlApiHost = "localhost";
    target.directApiHost = "localhost";
    target.port = port;
    target.caFile = TestPki::Get().caFile;
    target.connectTimeoutSeconds = 5;
    target.stallTimeoutSeconds = 2;
    target.totalTimeoutSeconds = 20;
    return target;
}

}  // namespace kalvex::test
