// ReadDeliveryAnswer on any answer body. The code is always 0 and status one of "1", "?"
// and "-". An answer with an id of at least eight bytes writes status ("1" exactly when the
// report's status is "0", together with its timestamp) and nothing else; any other answer
// writes status and error: "-" with the gateway's message, "?" when it gave none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "answers.h"
#include "communicator.h"
#include "fuzz_checks.h"

namespace {

using kalvex::Communicator;
using namespace kalvex::fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    std::int32_t code = -1;
    SmsInfo result;
    const unsigned written =
        WrittenFields([&answer](SmsInfo& info) { return kalvex::ReadDeliveryAnswer(answer, info); },
                      code, result);

    Require(code == 0, "a delivery answer gave a code other than 0");
    Require((written & kStatus) != 0, "status was not written");
    Require(result.status == "1" || result.status == "?" || result.status == "-",
            "status other than \"1\", \"?\" and \"-\"");
    if (Communicator::GetXmlValue(answer, "id").size() >= 8) {
        if (Communicator::GetXmlValue(answer, "status") == "0") {
            Require(result.status == "1", "a delivered report did not give status \"1\"");
            Require(written == (kStatus | kTimestamp),
                    "delivered: other fields than status, timestamp");
            Require(result.timestamp == Communicator::FormatTimestamp(Communicator::GetXmlValue(
                                            answer, "delivery_timestamp")),
                    "the timestamp is not the report's");
        } else {
            Require(result.status == "?", "an undelivered report did not give status \"?\"");
            Require(written == kStatus, "not delivered: another field than status");
        }
        return 0;
    }
    const std::string message = Communicator::GetXmlValue(answer, "message");
    Require(written == (kStatus | kError), "refused: other fields than status and error");
    Require(result.status == (message.empty() ? "?" : "-"),
            "refused: status is not \"-\" with a message and \"?\" without");
    Require(IsRefusalText(result.error, message), "the refusal text is not the gateway's message");
    return 0;
}
