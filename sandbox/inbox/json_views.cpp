// Writing messages, accounts, the fault rule and the request log as JSON.
#include "json_views.h"

#include <cmath>

#include "sms_length.h"
#include "utc_time.h"

namespace kalvex::sandbox::inbox {
namespace {

using json = nlohmann::ordered_json;

// Ten minutes, or 600000 ms. The error text in FaultRuleFromJson spells the number out, so the two
// must change together.
constexpr long long kMaxFaultDelayMs = 10LL * 60 * 1000;

// The cast comes before the division, so the cents survive: 1234 gives 12.34, where whole-number
// division would give 12.
double Amount(Cents cents) {
    return static_cast<double>(cents) / 100.0;
}

}  // namespace

std::string IsoTime(TimePoint time) {
    return messaging::IsoUtcTime(time);
}

// The status is worked out once for `now`, so "status" and "delivered_at" in one object can't
// disagree. "delivered_at" is null for every status but Delivered, whatever outcomeAt holds. The
// "sms" figures count `text`, not `receivedText`.
json MessageJson(const StoredMessage& message, TimePoint now) {
    const DeliveryStatus status = message.StatusAt(now);
    const messaging::SmsLength length = messaging::CountSmsLength(message.text);
    return json{
        {"sequence", message.sequence},
        {"id", message.id},
        {"account", message.account},
        {"recipient", message.recipient},
        {"normalized_recipient", message.normalizedRecipient},
        {"text", message.text},
        {"received_text", message.receivedText},
        {"price", Amount(message.price)},
        {"credit_after", Amount(message.creditAfter)},
        {"sent_at", IsoTime(message.sentAt)},
        {"delivered_at",
         status == DeliveryStatus::Delivered ? json(IsoTime(message.outcomeAt)) : json(nullptr)},
        {"status", StatusName(status)},
        {"warnings", message.warnings},
        {"sms",
         {{"encoding", length.sevenBit ? "GSM 03.38" : "UCS-2"},
          {"parts", length.parts},
          {"units", length.units},
          {"characters", length.characters}}},
    };
}

json RawExchangeJson(const RequestEntry& entry) {
    if (!entry.raw) {
        return nullptr;
    }
    const RawExchange& raw = *entry.raw;
    // An array of [name, value] pairs rather than an object, so that repeated header names and
    // their order survive. Starting from an explicit array makes a request without headers show []
    // instead of null.
    json headers = json::array();
    for (const auto& [name, value] : raw.headers) {
        headers.push_back(json::array({name, value}));
    }
    // Method, status and duration come from the entry itself, the rest from its raw part. The
    // duration is scaled, rounded and scaled back: 12.34 becomes 123.4, then 123, then 12.3.
    return json{
        {"method", entry.method},
        {"target", raw.target},
        {"headers", headers},
        {"body", raw.body},
        {"body_cut", raw.bodyCut},
        {"answer",
         {{"form", raw.answerForm},
          {"status", entry.httpStatus ? json(*entry.httpStatus) : json(nullptr)},
          {"content_type", raw.answerContentType},
          {"body", raw.answerBody},
          {"body_cut", raw.answerBodyCut}}},
        {"duration_ms", std::round(entry.durationMs * 10.0) / 10.0},
    };
}

json RequestJson(const RequestEntry& entry) {
    // Both branches must have one type for the conditional to compile, hence the explicit json
    // around each.
    auto optional = [](const std::optional<std::string>& value) {
        return value ? json(*value) : json(nullptr);
    };
    return json{
        {"sequence", entry.sequence},
        {"time", IsoTime(entry.time)},
        {"method", entry.method},
        {"route", entry.route},
        {"account", optional(entry.account)},
        {"recipient", optional(entry.recipient)},
        {"outcome", entry.outcome},
        {"result", entry.result},
        {"fault", optional(entry.fault)},
        {"http_status", entry.httpStatus ? json(*entry.httpStatus) : json(nullptr)},
        {"duration_ms", std::round(entry.durationMs * 10.0) / 10.0},
        {"message_id", optional(entry.messageId)},
    };
}

json AccountJson(const AccountSummary& account) {
    return json{{"login", account.login},
                {"credit", Amount(account.credit)},
                {"messages", account.messages}};
}

// The empty rule has the same five keys as a real one, so a reader needs no special case for
// missing fields. Its null "kind" is for showing only: FaultRuleFromJson refuses a kind that is
// not a string.
json FaultJson(const std::optional<FaultRule>& rule) {
    if (!rule) {
        return json{{"kind", nullptr},
                    {"count", nullptr},
                    {"probability", 100},
                    {"account", nullptr},
                    {"delay_ms", 0}};
    }
    return json{{"kind", FaultKindName(rule->kind)},
                {"count", rule->count ? json(*rule->count) : json(nullptr)},
                {"probability", rule->probability},
                {"account", rule->account ? json(*rule->account) : json(nullptr)},
                {"delay_ms", rule->delay.count()}};
}

// Stops at the first problem and returns its text without a rule; on success the error is empty.
// Optional fields left out keep the defaults of FaultRule.
FaultRuleOrError FaultRuleFromJson(const json& body) {
    if (!body.is_object()) {
        return {std::nullopt, "the body must be a JSON object"};
    }
    // Refusing unknown names keeps a misspelled optional field, such as "delay", from being
    // silently ignored. This runs before the values are checked, so a bad name is reported ahead
    // of a bad kind.
    for (const auto& item : body.items()) {
        const std::string& key = item.key();
        if (key != "kind" && key != "count" && key != "probability" && key != "account" &&
            key != "delay_ms") {
            return {std::nullopt, "unknown field \"" + key + "\""};
        }
    }
    FaultRule rule;
    // A missing kind, one that is not a string and an unknown name all end as nullopt and share
    // one error. The type is tested first because get would throw on a mismatch.
    const auto kind = body.find("kind");
    const std::optional<FaultKind> parsed = kind != body.end() && kind->is_string()
                                                ? ParseFaultKind(kind->get<std::string>())
                                                : std::nullopt;
    if (!parsed) {
        return {std::nullopt,
                "\"kind\" must be one of http_500, refuse, drop, reset, stall, garbage, slow"};
    }
    rule.kind = *parsed;
    // Null means the same as leaving the field out. 2.0 is refused, since the parser holds it as a
    // floating-point number.
    if (const auto count = body.find("count"); count != body.end() && !count->is_null()) {
        if (!count->is_number_integer() || count->get<long long>() < 1) {
            return {std::nullopt, "\"count\" must be a whole number of at least 1, or null"};
        }
        rule.count = count->get<long long>();
    }
    // Unlike "count" and "account", an explicit null is an error here. The range is tested as long
    // long before narrowing to int, so 4294967297 is refused rather than wrapping to 1.
    if (const auto chance = body.find("probability"); chance != body.end()) {
        if (!chance->is_number_integer() || chance->get<long long>() < 0 ||
            chance->get<long long>() > 100) {
            return {std::nullopt, "\"probability\" must be a whole number from 0 to 100"};
        }
        rule.probability = chance->get<int>();
    }
    if (const auto account = body.find("account"); account != body.end() && !account->is_null()) {
        if (!account->is_string()) {
            return {std::nullopt, "\"account\" must be a login or null"};
        }
        rule.account = account->get<std::string>();
    }
    // Null is refused here as well. Both ends are allowed: 0 and 600000 pass, 600001 does not.
    if (const auto delay = body.find("delay_ms"); delay != body.end()) {
        if (!delay->is_number_integer() || delay->get<long long>() < 0 ||
            delay->get<long long>() > kMaxFaultDelayMs) {
            return {std::nullopt, "\"delay_ms\" must be a whole number from 0 to 600000"};
        }
        rule.delay = std::chrono::milliseconds(delay->get<long long>());
    }
    return {rule, ""};
}

std::string Dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kalvex::sandbox::inbox
