// The per-call comparison: every client in rounds, side by side, and its table.
#include "contenders.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace kalvex::bench {

void RunRounds(std::vector<Contender>& contenders, int rounds, int warmupCalls) {
    for (Contender& contender : contenders) {
        Budget warmup = contender.perRound;
        warmup.warmupCalls = warmupCalls;
        warmup.calls = 0;
        if (contender.run && contender.run(warmup)) {
            contender.all = Samples{};
        }
    }
    std::vector<std::size_t> order(contenders.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffler(20240607);  // fixed: every run uses the same orders
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const std::size_t index : order) {
            Contender& contender = contenders[index];
            if (!contender.all || round % contender.every != 0) {
                continue;
            }
            const std::optional<Samples> batch = contender.run(contender.perRound);
            if (batch) {
                contender.all->Append(*batch);
            }
        }
    }
}

}  // namespace kalvex::bench
