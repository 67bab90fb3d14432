// `kalvex-sms send --relay URL`: the message handed to a kalvex-smsd relay
// (POST URL/api/v1/messages) instead of the gateway. The relay answers 202
// only once the message is committed to its queue.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kalvex::cli {

struct RelayHandoff {
    std::string url;  // the relay's base URL, "http://127.0.0.1:9725"
    std::vector<std::string> recipients;
    std::string utf8Text;
    double timeoutSeconds = 30;
    bool quiet = false;
    bool json = false;
};

// Hands the message over and writes one line per recipient on `out`. Exit
// status: 0 queued (also for a 202 whose body cannot be read: the relay
// answers 202 only after its commit; "queued (ids unknown)" on `err`); 4 the relay could not be
// reached, or answered 503 (nothing kept): a retry is safe; 5 the request went out and no answer
// came: it may be queued; 65 the relay refused the text or a recipient;
// 3 any other HTTP status.
int HandToRelay(const RelayHandoff& handoff, std::FILE* out, std::FILE* err);

}  // namespace kalvex::cli
