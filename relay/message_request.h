// A POST /api/v1/messages body checked field by field: the message to queue,
// or what is wrong with each field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "recipient.h"
#include "relay_config.h"

namespace kalvex::relay {

constexpr std::size_t kMaxRecipients = 100;
constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kMaxKeyLength = 200;
constexpr std::int64_t kDefaultApiExpiresInS = 24 * 3600;
constexpr std::int64_t kMaxExpiresInS = kMaxExpiresIn.count();

struct RequestCheck {
    NewMessage message;                           // when `problems` is empty
    std::map<std::string, std::string> problems;  // field → what is wrong
};

// `body` (JSON) with the Idempotency-Key header's value, if one came. The
// key of the message is `keyPrefix` + the key given, "" without one; with a
// key, the message's fingerprint is the digest of its recipients (as read,
// each phone once), text and expiry. Each phone is one recipient however
// often and in whatever form it is named; one the gateway would refuse is
// a problem of "to" (RecipientRefusal).
RequestCheck CheckMessageRequest(const std::string& body,
                                 const std::optional<std::string>& headerKey,
                                 const std::string& keyPrefix);

using messaging::RecipientProblem;

}  // namespace kalvex::relay
