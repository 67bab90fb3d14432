// Checking a POST /api/v1/messages body field by field.
#include "message_request.h"

#include <nlohmann/json.hpp>

#include "digest.h"
#include "recipients.h"
#include "unicode_text.h"

namespace kalvex::relay {
namespace {

using messaging::IsValidUtf8;
using nlohmann::json;

// Turns a JSON request body into a message to queue, gathering faults under their fields' names
// instead of stopping at the first bad field. CheckMessageRequest parses the body, then hands "to"
// and "text" to their own checks, which write either into check.message or into check.problems.
// Expiry and key follow, the key last because the fingerprint stored with it digests the
// recipients, text and expiry read before. The message counts only when problems is empty, since a
// partly filled one may stand beside noted problems.
void CheckRecipients(const json& to, RequestCheck& check) {
    std::vector<std::string> list;
    if (to.is_string()) {
        list.push_back(to.get<std::string>());
    } else if (to.is_array()) {
        for (const json& entry : to) {
            if (!entry.is_string()) {
                check.problems["to"] = "every recipient must be a string";
                return;
            }
            list.push_back(entry.get<std::string>());
        }
    } else {
        check.problems["to"] = "must be a list of telephone numbers";
        return;
    }
    // The count is taken before doubles are merged, so a list naming one phone 101 times is
    // refused although it would make a single recipient.
    if (list.empty() || list.size() > kMaxRecipients) {
        check.problems["to"] = "must hold 1 to " + std::to_string(kMaxRecipients) + " recipients";
        return;
    }
    for (const std::string& raw : list) {
        const std::string recipient = messaging::TrimmedRecipient(raw);
        const std::string problem = RecipientRefusal(recipient);
        // The first refused number ends the check. Those before it stay in check.message, which
        // does not matter because a noted problem makes the message void.
        if (!problem.empty()) {
            check.problems["to"] = problem;
            return;
        }
        check.message.recipients.push_back(recipient);
    }
    // One phone, one SMS, however often and in whatever form it is named.
    check.message.recipients = UniqueRecipients(check.message.recipients);
}

void CheckText(const json& text, RequestCheck& check) {
    if (!text.is_string()) {
        check.problems["text"] = "must be a string";
        return;
    }
    const std::string value = text.get<std::string>();
    std::string problem = IsValidUtf8(value) ? "" : "must be valid UTF-8";
    if (problem.empty() && value.find('\0') != std::string::npos) {
        // No SMS (and no XML the gateway reads) can carry it.
        problem = "must not hold a NUL character";
    }
    // Each test runs while no problem is known, so the first fault found is the one reported. For
    // "" as for a text of blanks, find_first_not_of finds nothing and gives npos.
    if (problem.empty() && value.find_first_not_of(" \t\r\n") == std::string::npos) {
        problem = "must not be empty or blank";
    }
    if (problem.empty() && value.size() > kMaxTextBytes) {
        problem = "longer than " + std::to_string(kMaxTextBytes) + " bytes";
    }
    if (!problem.empty()) {
        check.problems["text"] = problem;
        return;
    }
    check.message.text = value;
}

std::string KeyProblem(const std::string& key) {
    if (key.empty() || key.size() > kMaxKeyLength) {
        return "must be 1 to " + std::to_string(kMaxKeyLength) + " characters";
    }
    for (const char c : key) {
        // The cast keeps bytes from 0x80 up, negative where char is signed, from passing for
        // control characters, so the parts of UTF-8 letters get through to the last test.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return "must not hold control characters";
        }
    }
    return IsValidUtf8(key) ? "" : "must be valid UTF-8";
}

}  // namespace

RequestCheck CheckMessageRequest(const std::string& body,
                                 const std::optional<std::string>& headerKey,
                                 const std::string& keyPrefix) {
    RequestCheck check;
    // With exceptions switched off, malformed JSON gives a discarded value instead of a throw, and
    // is then answered like a body that is an array or a bare number.
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        check.problems["body"] = "must be a JSON object";
        return check;
    }
    for (const auto& field : request.items()) {
        if (field.key() != "to" && field.key() != "text" && field.key() != "key" &&
            field.key() != "expires_in") {
            check.problems[field.key()] = "unknown field";
        }
    }
    if (!request.contains("to")) {
        check.problems["to"] = "is required";
    } else {
        CheckRecipients(request["to"], check);
    }
    if (!request.contains("text")) {
        check.problems["text"] = "is required";
    } else {
        CheckText(request["text"], check);
    }
    std::int64_t expiresIn = kDefaultApiExpiresInS;
    if (request.contains("expires_in")) {
        const json& value = request["expires_in"];
        // 60.0 is refused, being a float to the parser. An unsigned number beyond the int64 range
        // turns negative when read and so fails the lower bound.
        if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
            value.get<std::int64_t>() > kMaxExpiresInS) {
            check.problems["expires_in"] =
                "must be whole seconds from 1 to " + std::to_string(kMaxExpiresInS);
        } else {
            expiresIn = value.get<std::int64_t>();
        }
    }
    check.message.expiresInMs = expiresIn * 1000;
    std::optional<std::string> key = headerKey;
    if (request.contains("key")) {
        const json& value = request["key"];
        if (!value.is_string()) {
            check.problems["key"] = "must be a string";
        } else if (key && *key != value.get<std::string>()) {
            check.problems["key"] = "differs from the Idempotency-Key header";
        } else {
            key = value.get<std::string>();
        }
    }
    // A problem already noted for the key is kept rather than replaced. Without a key from either
    // place, neither key nor fingerprint is set.
    if (key && check.problems.count("key") == 0) {
        const std::string problem = KeyProblem(*key);
        if (!problem.empty()) {
            check.problems["key"] = problem;
        } else {
            check.message.key = keyPrefix + *key;
            // What the request asks for, as read: one JSON array, so that
            // no value can pass for a separator.
            check.message.fingerprint =
                Sha256Hex(json::array({check.message.recipients, check.message.text,
                                       check.message.expiresInMs})
                              .dump());
        }
    }
    return check;
}

}  // namespace kalvex::relay
