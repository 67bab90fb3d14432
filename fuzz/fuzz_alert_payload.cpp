// ParseNotification on any body, then what the relay makes of a
// notification: its identity (64 hex digits, the same for the alerts in any
// order and for the same body read again), the default text (one SMS part at
// most) and the digest of held copies of it. A body that is refused says why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "alert_payload.h"
#include "alert_template.h"
#include "fuzz_checks.h"
#include "held_digest.h"
#include "sent_text.h"

namespace {

using kalvex::fuzz::Require;
using namespace kalvex::relay;

bool IsHex64(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const ParsedNotification parsed = ParseNotification(body);
    if (!parsed.notification) {
        Require(!parsed.error.empty(), "a refused body without a reason");
        return 0;
    }
    const Notification& notification = *parsed.notification;
    Require(notification.Firing() + notification.Resolved() == notification.alerts.size(),
            "an alert neither firing nor resolved");
    Require(notification.status == "firing" || notification.status == "resolved",
            "a status other than firing or resolved");

    const std::string identity = NotificationIdentity(notification);
    Require(IsHex64(identity), "the identity is not 64 hex digits");
    Require(NotificationIdentity(*ParseNotification(body).notification) == identity,
            "the same body read again has another identity");
    Notification reordered = notification;
    std::reverse(reordered.alerts.begin(), reordered.alerts.end());
    Require(NotificationIdentity(reordered) == identity,
            "the order of the alerts changed the identity");
    Notification otherGroup = notification;
    otherGroup.groupKey += "x";
    Require(NotificationIdentity(otherGroup) != identity, "another group key kept the identity");

    const AlertText text = DefaultAlertText(notification);
    Require(SentLength(text.text).parts <= 1, "the default text takes more than one part");
    Require(SendableText(text.text) == text.text, "the default text is not sendable");
    // Two copies held: their digest, read back from the summaries, is sent.
    const std::string summary = AlertsSummary(notification);
    const Digest digest = HeldDigest({{text.text, summary}, {text.text, summary}}, 1);
    Require(SentLength(digest.text).parts <= 1, "the digest takes more than one part");
    Require(SendableText(digest.text) == digest.text, "the digest is not sendable");
    return 0;
}
