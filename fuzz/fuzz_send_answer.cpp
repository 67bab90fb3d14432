// ReadSendAnswer on any answer body. The code is 0 or 7. With 0 exactly id, send_at,
// recipient, price and credit are written, the id being the answer's own of at least eight
// bytes; with 7 only error is, with the gateway's message or the text for an answer
// without one. No field keeps anything of what the record held before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    const unsigned written = WrittenFields(
        [&answer](SmsInfo& info) { return kalvex::ReadSendAnswer(answer, info); }, code, result);

    const std::string id = Communicator::GetXmlValue(answer, "id");
    if (code == 0) {
        Require(written == (kId | kSendAt | kRecipient | kPrice | kCredit),
                "an accepted answer wrote other fields than id, send_at, recipient, price, credit");
        Require(id.size() >= 8 && result.id == id, "accepted without the answer's long id");
        Require(result.recipient == Communicator::GetXmlValue(answer, "recipient"),
                "the recipient is not the answer's");
        Require(result.send_at ==
                    Communicator::FormatTimestamp(Communicator::GetXmlValue(answer, "send_at")),
                "send_at is not the answer's time");
        // The fuzzer runs in the "C" locale, so strtod reads as the library must.
        const std::string price = Communicator::GetXmlValue(answer, "price");
        const std::string credit = Communicator::GetXmlValue(answer, "credit");
        Require(SameNumber(result.price, std::strtod(price.c_str(), nullptr)),
                "the price is not the answer's number");
        Require(SameNumber(result.credit, std::strtod(credit.c_str(), nullptr)),
                "the credit is not the answer's number");
        return 0;
    }
    Require(code == 7, "a code other than 0 and 7");
    Require(written == kError, "a refusal wrote another field than error");
    Require(id.size() < 8, "refused although the answer has a long id");
    Require(IsRefusalText(result.error, Communicator::GetXmlValue(answer, "message")),
            "the refusal text is not the gateway's message");
    return 0;
}
