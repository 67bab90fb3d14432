// Starting the state's parts in order and stopping them.
#include "state.h"

#include <utility>

namespace kalvex::sandbox::state {

// Builds the parts around one shared feed and lets each stored message wake the announcer, which
// exists only between Start() and Stop() and sends what it finds back out through the store's
// AnnounceOutcome().
State::State(StoreSettings settings, Clock clock)
    : feed_(std::make_shared<ChangeFeed>()),
      store_(std::move(settings), std::move(clock), feed_),
      faults_(feed_),
      requests_(store_.Keep(), feed_) {
    store_.AddListener([this](const Change& change) {
        if (change.kind == Change::Kind::Message && outcomes_) {
            outcomes_->Wake();
        }
    });
}

State::~State() {
    Stop();
}

void State::Start() {
    // A repeated call keeps the announcer that already runs.
    if (!outcomes_) {
        outcomes_.emplace(
            store_, [this](const StoredMessage& message) { store_.AnnounceOutcome(message); });
    }
}

void State::Stop() {
    outcomes_.reset();
}

}  // namespace kalvex::sandbox::state
