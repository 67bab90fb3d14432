// GetXmlValue on any answer. The first byte picks the element: one of those the library
// reads, or a name of up to 16 bytes that follows it (ending at a NUL). Whatever the answer,
// the value is the content of the first "<name>" element (up to the next "</name>") without
// the white space at its ends: empty when there is no such element or only white space in
// it, never a byte from outside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "communicator.h"
#include "fuzz_checks.h"

namespace {

using kalvex::fuzz::IsWhiteSpace;
using kalvex::fuzz::Require;

constexpr const char* kNames[] = {"id",    "message", "send_at", "recipient",
                                  "price", "credit",  "status",  "delivery_timestamp"};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];
constexpr std::size_t kMaxOwnName = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string name;
    if (data[0] % (kNameCount + 1) < kNameCount) {
        name = kNames[data[0] % (kNameCount + 1)];
    } else {
        name = std::string(rest.substr(0, std::min(rest.find('\0'), kMaxOwnName)));
        rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    }
    const std::string answer(rest);
    const std::string value = kalvex::Communicator::GetXmlValue(answer, name);

    const std::string open = "<" + name + ">";
    const std::size_t openAt = answer.find(open);
    if (openAt == std::string::npos) {
        Require(value.empty(), "a value without its opening tag");
        return 0;
    }
    const std::size_t start = openAt + open.size();
    const std::size_t end = answer.find("</" + name + ">", start);
    if (end == std::string::npos) {
        Require(value.empty(), "a value without its closing tag");
        return 0;
    }

    // The content with its white space stripped at both ends, found by walking inwards.
    std::size_t first = start;
    while (first < end && IsWhiteSpace(answer[first])) {
        ++first;
    }
    std::size_t last = end;
    while (last > first && IsWhiteSpace(answer[last - 1])) {
        --last;
    }
    Require(value.size() == last - first, "the value is not the whole trimmed content");
    Require(answer.compare(first, value.size(), value) == 0,
            "the value is not the element's content");
    Require(value.empty() || (!IsWhiteSpace(value.front()) && !IsWhiteSpace(value.back())),
            "white space at an end of the value");
    return 0;
}
