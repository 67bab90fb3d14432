// kalvex_bench_one_call: one exchange with the sandbox for callgrind.
// Run under `valgrind --tool=callgrind --collect-atstart=no`: only the one
// measured exchange is counted, after three warm-up exchanges have done what
// a process does once (libcurl's and OpenSSL's initialisation, symbol
// binding). Without valgrind it just makes the exchanges.
//
//   kalvex_bench_one_call [library-system | library-one-ca | bare-one-ca] [CA file]
#include <curl/curl.h>
#include <valgrind/callgrind.h>

#include <functional>
#include <iostream>
#include <string>

#include "bare_curl.h"
#include "exchange.h"
#include "library_client.h"

int main(int argc, char** argv) {
    using namespace kalvex::bench;
    const std::string mode = argc > 1 ? argv[1] : "library-system";
    const std::string caFile = argc > 2 ? argv[2] : std::string(KALVEX_BENCH_STATE_DIR) + "/ca.pem";
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 1;
    }
    const LoadedLibrary library(mode == "library-one-ca" ? KALVEX_BENCH_ONE_CA_LIBRARY
                                                         : KALVEX_BENCH_SYSTEM_LIBRARY);
    const Exchange exchange = SendSmsExchange(KALVEX_BENCH_PORT);
    SmsInfo info;
    std::function<bool()> call;
    if (mode == "library-system" || mode == "library-one-ca") {
        call = [&library, &info] { return library.SendOne(info); };
    } else if (mode == "bare-one-ca") {
        call = [&exchange, &caFile] {
            return BareCurlExchange(exchange, CurlTrust::CaFile, caFile);
        };
    }
    if (!library.Loaded() || !call) {
        std::cerr << "kalvex_bench_one_call: unknown mode or " << library.Error() << '\n';
        return 2;
    }
    bool warm = true;
    for (int i = 0; i < 3; ++i) {
        warm = call() && warm;
    }
    CALLGRIND_TOGGLE_COLLECT;
    const bool measured = call();
    CALLGRIND_TOGGLE_COLLECT;
    std::cout << mode << ": warm-up exchanges " << (warm ? "accepted" : "FAILED")
              << ", measured exchange " << (measured ? "accepted" : "FAILED") << '\n';
    curl_global_cleanup();
    return warm && measured ? 0 : 1;
}
