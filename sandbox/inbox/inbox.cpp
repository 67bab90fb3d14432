#include "inbox.h"

#include <utility>

namespace kalvex::sandbox::inbox {

Inbox::Inbox(StoreSettings storeSettings, bool loopbackOnly)
    : store_(std::move(storeSettings)),
      outcomes_(store_,
                [this](const StoredMessage& message) {
                    InboxApi::Announce({Change::Kind::Status, message, {}, {}}, hub_, store_.Now());
                }),
      api_(store_, faults_, hub_, loopbackOnly) {
    store_.SetListener([this](const Change& change) {
        InboxApi::Announce(change, hub_, store_.Now());
        if (change.kind == Change::Kind::Message) {
            outcomes_.Wake();
        }
    });
    faults_.SetListener(
        [this](const std::optional<FaultRule>& rule) { InboxApi::AnnounceFault(rule, hub_); });
}

}  // namespace kalvex::sandbox::inbox
