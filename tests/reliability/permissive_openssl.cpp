// Points OpenSSL at permissive_openssl.cnf before main, so before libcurl or the test peer
// first initialise OpenSSL, which reads the configuration once per process.
#include <cstdlib>

namespace {

const bool configured = setenv("OPENSSL_CONF", KALVEX_PERMISSIVE_OPENSSL_CONF, 1) == 0;

}  // namespace
