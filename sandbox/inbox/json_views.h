// The inbox's objects as JSON, the way the API and the events show them.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "state_types.h"

namespace kalvex::sandbox::inbox {

// A message with its status at `now` and its length as SMS (GSM 03.38
// or UCS-2, parts) as kalvex-sms counts it; times in ISO 8601 UTC.
nlohmann::ordered_json MessageJson(const StoredMessage& message, TimePoint now);
nlohmann::ordered_json AccountJson(const AccountSummary& account);
// One entry of the request log; durations to a tenth of a millisecond.
nlohmann::ordered_json RequestJson(const RequestEntry& entry);
// The raw request of an entry and the answer sent, the password masked;
// null when the log no longer keeps it.
nlohmann::ordered_json RawExchangeJson(const RequestEntry& entry);
// The rule, or the empty rule ("kind": null) when there is none.
nlohmann::ordered_json FaultJson(const std::optional<FaultRule>& rule);

// The rule that `body` describes, or the text of what is wrong with it.
struct FaultRuleOrError {
    std::optional<FaultRule> rule;
    std::string error;
};
FaultRuleOrError FaultRuleFromJson(const nlohmann::ordered_json& body);

// "2024-03-01T10:00:00.250Z".
std::string IsoTime(TimePoint time);

// One line of JSON; bytes that are not UTF-8 are replaced, never thrown on.
std::string Dump(const nlohmann::ordered_json& value);

}  // namespace kalvex::sandbox::inbox
