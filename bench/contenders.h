// The clients compared per call, measured side by side: in rounds, each
// round giving every client one batch of calls (a single call for clients in
// this process), in an order shuffled anew every round, so that a change in
// the machine's load during the run, or the cost of following another
// client, touches all of them alike.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "samples.h"

namespace kalvex::bench {

struct Contender {
    std::string id;  // short name the report and the targets refer to
    std::string exchange;
    std::string trust;
    std::string note;
    // Makes the calls of one batch and returns their samples; none when the
    // client could not run. Empty when it cannot run at all (`note` says why).
    std::function<std::optional<Samples>(const Budget& batch)> run;
    Budget perRound;             // the batch of each round, its warm-up included
    int every = 1;               // joins every so many rounds
    std::optional<Samples> all;  // every round's samples
};

// A first batch that only warms up (`warmupCalls` calls), then `rounds`
// measured rounds.
void RunRounds(std::vector<Contender>& contenders, int rounds, int warmupCalls);

}  // namespace kalvex::bench
