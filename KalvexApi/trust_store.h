// Which certificates a call trusts. With a CA file of the build settings (or
// a test target) that file; otherwise the system's trust store, preferably
// as its hashed certificate directory: OpenSSL then looks up just the issuer
// it needs, instead of parsing the whole bundle file again for every call.
#pragma once

#include <curl/curl.h>

#include <string>

namespace kalvex {

// Sets the trust options of `easy` for `caFile` ("" = the system's store).
// A non-empty `systemDirectory` is the hashed directory to use as the
// system's store instead of libcurl's built-in one.
CURLcode ApplyTrustStore(CURL* easy, const std::string& caFile, const std::string& systemDirectory);

// libcurl's built-in certificate directory when it is a usable hashed
// directory (it holds hash-named entries), else "". Looked up once per
// process and only read afterwards.
const std::string& SystemCertificateDirectory();

}  // namespace kalvex
