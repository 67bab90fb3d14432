#include "inbox.h"

namespace kalvex::sandbox::inbox {

Inbox::Inbox(state::State& state, bool loopbackOnly)
    : api_(state.MessageStore(), state.Faults(), hub_, loopbackOnly) {
    Store& store = state.MessageStore();
    store.AddListener(
        [this, &store](const Change& change) { InboxApi::Announce(change, hub_, store.Now()); });
    state.Faults().SetListener(
        [this](const std::optional<FaultRule>& rule, std::uint64_t sequence) {
            InboxApi::AnnounceFault(rule, sequence, hub_);
        });
}

}  // namespace kalvex::sandbox::inbox
