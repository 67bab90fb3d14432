// libcurl's one-time initialisation.
#include "curl_handles.h"

namespace kalvex {

bool EnsureCurlInitialised() {
    // A function-local static is initialised exactly once, even when several
    // threads make their first call at the same time.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

}  // namespace kalvex
