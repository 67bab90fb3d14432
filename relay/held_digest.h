// The digest of the messages held for one route and recipient, sent as one
// SMS when they may go (flood control's next send, the end of quiet hours):
// each alert name once, with its count and its instances, the alerts whose
// resolution came while they were held counted as resolved:
//
//   +195 held: HighLatency ×180 (api-006…185), DiskFull ×15 (db1…15)
//
// A message knows its alerts by its summary, which this unit writes for an
// Alertmanager notification (AlertsSummary) and reads back; a summary of
// another form (a message of the API, a row queued by an earlier version:
// "DiskFull db1") is listed as it is, after the alerts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "alert_payload.h"

namespace kalvex::relay {

// The summary of `notification` that a digest reads: each alert's status,
// name and instance (its "instance" label, else "service", else "job"), up
// to 1000 alerts, and the count of the others and of those the receiver's
// max_alerts left out. Not meant to be shown as it is.
std::string AlertsSummary(const Notification& notification);

// One held message: its text as it would go alone, and its summary ("" for
// none: the text stands for it).
struct HeldMessage {
    std::string text;
    std::string summary;
};

struct Digest {
    std::string text;  // sendable
    bool cut = false;  // instances left out or the end cut to fit
};

// The digest of `messages` (two or more, oldest first) within `maxParts`
// (at least 1): "+N held: " and the firing alerts by name (in the order the
// names first came), then "resolved: " and those whose last word was their
// resolution, then "+K more" for the alerts only counted, then the other
// messages' summaries; N counts the alerts (each once, whatever the
// messages that named it; those only counted as they come) and the other
// messages. Names
// with their counts are kept before instances: the instances of the last
// names go first, then the end is cut. "×" and "…" only when the text is
// not in the GSM alphabet anyway, else "x" and "..".
Digest HeldDigest(const std::vector<HeldMessage>& messages, std::size_t maxParts);

// Whether `summary` is one AlertsSummary() wrote.
bool IsAlertsSummary(const std::string& summary);

}  // namespace kalvex::relay
