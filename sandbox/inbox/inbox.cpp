// Wiring the event hub and the API to the state.
#include "inbox.h"

#include <utility>

namespace kalvex::sandbox::inbox {

// hub_ is declared before api_, so it exists when api_ takes its reference and outlives it. The
// listeners capture this object's address, which the deleted copy operations keep from changing.
Inbox::Inbox(state::State& state, AccessRule access)
    : api_(state.MessageStore(), state.Faults(), state.Requests(), hub_, std::move(access)) {
    Store& store = state.MessageStore();
    // Reads the store's clock at each change, not once here.
    store.AddListener(
        [this, &store](const Change& change) { InboxApi::Announce(change, hub_, store.Now()); });
    state.Faults().SetListener(
        [this](const std::optional<FaultRule>& rule, std::uint64_t sequence) {
            InboxApi::AnnounceFault(rule, sequence, hub_);
        });
    state.Requests().SetListener([this](const RequestEntry& entry, std::uint64_t sequence) {
        InboxApi::AnnounceRequest(entry, sequence, hub_);
    });
}

}  // namespace kalvex::sandbox::inbox
