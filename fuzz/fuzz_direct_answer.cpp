// ReadDirectAnswer on any host name (the input up to its first line feed, at most 64 bytes)
// and answer body (the rest). Both are cut at a NUL, as C strings: a build setting and the
// answer buffer of an operation cannot hold one. Only error is written, always, and starts with the
// host. The code follows the answer's status read as atoi does, clamped to 32 bits: 200 gives 0, 0
// (or no number) gives 7, any other number is the code. The oracle for the number is strtoll.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "answers.h"
#include "communicator.h"
#include "fuzz_checks.h"

namespace {

using kalvex::Communicator;
using namespace kalvex::fuzz;

constexpr std::size_t kMaxHost = 64;

std::int32_t ClampedNumber(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long long>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    input = input.substr(0, input.find('\0'));
    const std::size_t lineEnd = std::min(input.find('\n'), kMaxHost);
    const std::string host(input.substr(0, lineEnd));
    input.remove_prefix(std::min(input.size(), lineEnd + 1));
    const std::string answer(input);

    std::int32_t code = -1;
    SmsInfo result;
    const unsigned written = WrittenFields(
        [&](SmsInfo& info) { return kalvex::ReadDirectAnswer(host, answer, info); }, code, result);

    Require(written == kError, "a direct answer wrote another field than error");
    Require(result.error.compare(0, host.size(), host) == 0,
            "the error text does not start with the host");
    const std::int32_t status = ClampedNumber(Communicator::GetXmlValue(answer, "status"));
    const std::int32_t expected = status == 200 ? 0 : status == 0 ? 7 : status;
    Require(code == expected, "the code does not follow the answer's status");
    if (code == 0) {
        Require(
            result.error == host + " hl\xE1s\xED: " + Communicator::GetXmlValue(answer, "message"),
            "an accepted batch's text is not the gateway's message");
    }
    return 0;
}
