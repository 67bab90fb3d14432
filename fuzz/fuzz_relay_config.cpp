// ParseRelayConfig on any file text. Either a configuration or an error,
// never both; an error names the file and a line within the text ("f:LINE:
// ...") or the whole file ("f: ..."), and never shows the password's value;
// a configuration keeps every limit the relay relies on. A byte-order mark
// in front changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_checks.h"
#include "relay_config.h"

namespace {

using kalvex::fuzz::Require;
using namespace kalvex::relay;

// A password long and odd enough that no other part of an error holds it.
constexpr const char* kPassword = "Zq9-fuzz-secret-7Xw";

std::size_t Lines(const std::string& text) {
    std::size_t lines = 1;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

void CheckError(const std::string& error, const std::string& text) {
    Require(error.compare(0, 2, "f:") == 0, "an error that does not name the file");
    if (error.compare(0, 3, "f: ") == 0) {
        return;
    }
    std::size_t end = 2;
    while (end < error.size() && error[end] >= '0' && error[end] <= '9') {
        ++end;
    }
    Require(end > 2 && end + 1 < error.size() && error.compare(end, 2, ": ") == 0,
            "an error without 'f:LINE: '");
    const unsigned long line = std::stoul(error.substr(2, end - 2));
    Require(line >= 1 && line <= Lines(text), "an error names a line the text does not have");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fuzzer's bytes after a usable head, and once on their own.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& text :
         {bytes, "login = l\npassword = \"" + std::string(kPassword) + "\"\n" + bytes}) {
        const LoadedRelayConfig loaded = ParseRelayConfig("f", text);
        Require(loaded.config.has_value() == loaded.error.empty(),
                "both or neither of a configuration and an error");
        if (text.compare(0, 3, "\xEF\xBB\xBF") != 0) {
            const LoadedRelayConfig marked = ParseRelayConfig("f", "\xEF\xBB\xBF" + text);
            Require(marked.error == loaded.error, "a byte-order mark changed the result");
        }
        if (!loaded.config) {
            CheckError(loaded.error, text);
            Require(bytes.find(kPassword) != std::string::npos ||
                        loaded.error.find(kPassword) == std::string::npos,
                    "an error shows the password");
            continue;
        }
        const RelayConfig& config = *loaded.config;
        Require(!config.login.empty(), "a configuration without a login");
        Require(!config.password.empty() || !config.passwordFile.empty(),
                "a configuration without a password");
        Require(config.senders >= 1 && config.senders <= 64, "senders out of range");
        Require(config.maxParts >= 1 && config.maxParts <= 10, "max_parts out of range");
        Require(config.port <= 65535, "port out of range");
        for (const RouteConfig& route : config.routes) {
            Require(!route.recipients.empty(), "a route without recipients");
            Require(route.expiresIn.count() > 0 && route.expiresIn <= kMaxExpiresIn,
                    "a route's expires_in out of range");
            Require(route.retryWindow.count() > 0 && route.retryWindow <= kMaxRetryWindow,
                    "a route's retry_window out of range");
            Require(config.Route(route.name) == &route, "two routes of one name");
        }
    }
    return 0;
}
