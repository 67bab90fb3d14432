// The built-in gateway target, from the build settings.
#include "gateway_target.h"

#include "build_settings.h"

namespace kalvex {

GatewayTarget GatewayTarget::BuiltIn() {
    // systemCertDirectory and recordSteps keep their defaults, so with an empty caFile libcurl's
    // own certificate directory applies, and the steps of an exchange are not recorded.
    GatewayTarget target;
    target.xmlApiHost = KALVEX_XML_API_HOST;
    target.directApiHost = KALVEX_DIRECT_API_HOST;
    target.port = KALVEX_API_PORT;
    target.caFile = KALVEX_CA_FILE;
    target.connectTimeoutSeconds = KALVEX_CONNECT_TIMEOUT;
    target.stallTimeoutSeconds = KALVEX_STALL_TIMEOUT;
    target.totalTimeoutSeconds = KALVEX_TOTAL_TIMEOUT;
    return target;
}

}  // namespace kalvex
