// Reading each operation's answer into the caller's record: the XML values,
// the send time, the price and credit, the Czech error texts.
#include "answers.h"

#include "c_numbers.h"
#include "communicator.h"
#include "gateway_texts.h"
#include "result_codes.h"
#include "text_format.h"

namespace kalvex {
namespace {

// An answer counts as the gateway's acceptance only with an id this long.
constexpr std::size_t kMinimumIdLength = 8;

// The gateway's refusal text, or the text for an answer that carried none.
std::string RefusalText(const std::string& message) {
    // GetXmlValue gives "" for a missing element as well as an empty one, so both end in the fixed
    // text.
    return message.empty() ? std::string(texts::kNoGatewayAnswer) : texts::kGatewaySays + message;
}

}  // namespace

std::int32_t ReadSendAnswer(const std::string& answer, SmsInfo& info) {
    std::string id = Communicator::GetXmlValue(answer, "id");
    // The length counts bytes of the trimmed value: "1234567" is refused and "12345678" accepted.
    // A missing id has length 0 and takes the same branch, so no separate check is needed.
    if (id.size() < kMinimumIdLength) {
        info.error = RefusalText(Communicator::GetXmlValue(answer, "message"));
        return kRefused;
    }
    const std::string sendAt = Communicator::GetXmlValue(answer, "send_at");
    std::string recipient = Communicator::GetXmlValue(answer, "recipient");
    const std::string price = Communicator::GetXmlValue(answer, "price");
    const std::string credit = Communicator::GetXmlValue(answer, "credit");
    info.id = std::move(id);
    info.send_at = Communicator::FormatTimestamp(sendAt);
    info.recipient = std::move(recipient);
    // Parsing stops at the first character that does not fit, so "1.50" gives 1.5 but "1,50" gives
    // 1.0. A missing price gives 0.0, the same as a price of zero.
    info.price = ParseDecimal(price);
    info.credit = ParseDecimal(credit);
    return kOk;
}

std::int32_t ReadDeliveryAnswer(const std::string& answer, SmsInfo& info) {
    const std::string id = Communicator::GetXmlValue(answer, "id");
    if (id.size() < kMinimumIdLength) {
        const std::string message = Communicator::GetXmlValue(answer, "message");
        info.error = RefusalText(message);
        info.status = message.empty() ? "?" : "-";
        // The code says only that an answer arrived; a caller learns of the refusal from status
        // and error.
        return kOk;
    }
    const std::string status = Communicator::GetXmlValue(answer, "status");
    const std::string deliveredAt = Communicator::GetXmlValue(answer, "delivery_timestamp");
    // This is an exact text comparison, so "00" or a missing status falls to the else branch,
    // which leaves timestamp as the caller passed it in.
    if (status == "0") {
        info.status = "1";
        info.timestamp = Communicator::FormatTimestamp(deliveredAt);
    } else {
        info.status = "?";
    }
    return kOk;
}

std::int32_t ReadDirectAnswer(const std::string& host, const std::string& answer, SmsInfo& info) {
    const std::int32_t status = ParseInteger(Communicator::GetXmlValue(answer, "status"));
    switch (status) {
        case 200:
            // The temporary string behind the second c_str() lives until the end of this
            // statement, long enough for the formatting.
            info.error = FormatText(texts::kDirectSays, host.c_str(),
                                    Communicator::GetXmlValue(answer, "message").c_str());
            return kOk;
        case 400:
            info.error = FormatText(texts::kDirectInvalidRequest, host.c_str());
            return status;
        case 500:
            info.error = FormatText(texts::kDirectTemporaryProblem, host.c_str());
            return status;
        // Handing back 0 would read as success, because kOk is 0, so a missing or non-numeric
        // status is turned into kRefused.
        case 0:
            info.error = FormatText(texts::kDirectUnknownAnswer, host.c_str());
            return kRefused;
        default:
            info.error = FormatText(texts::kDirectUnknownAnswer, host.c_str());
            return status;
    }
}

}  // namespace kalvex
