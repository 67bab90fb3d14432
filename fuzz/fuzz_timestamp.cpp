// FormatTimestamp on any stamp. The display form always has its five separators in order
// ("d.m.yyyy h:mm:ss"), is no longer than a full stamp makes it, and depends on the first 14
// bytes only. When the first input byte is odd the stamp is made of digits, and a full stamp
// of digits must show exactly its day, month, year, hour, minute and second.
#include <cstddef>
#include <cstdint>
#include <string>

#include "communicator.h"
#include "fuzz_checks.h"

namespace {

using kalvex::Communicator;
using kalvex::fuzz::Require;

constexpr std::size_t kStampLength = 14;

bool HasSeparatorsInOrder(const std::string& shown) {
    std::size_t at = 0;
    for (const char separator : {'.', '.', ' ', ':', ':'}) {
        at = shown.find(separator, at);
        if (at == std::string::npos) {
            return false;
        }
        ++at;
    }
    return true;
}

// The number written at `position` with `length` digits, without leading zeros.
std::string Number(const std::string& stamp, std::size_t position, std::size_t length) {
    return std::to_string(std::stoi(stamp.substr(position, length)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool digits = (data[0] & 1) != 0;
    std::string stamp(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (digits) {
        for (char& c : stamp) {
            c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
        }
    }
    const std::string shown = Communicator::FormatTimestamp(stamp);

    Require(HasSeparatorsInOrder(shown), "a separator is missing or out of order");
    Require(shown.size() <= kStampLength + 5, "longer than a full stamp shows");
    if (stamp.size() >= kStampLength) {
        const std::string head = stamp.substr(0, kStampLength);
        Require(Communicator::FormatTimestamp(head) == shown,
                "bytes after the fourteenth changed the result");
        Require(Communicator::FormatTimestamp(head + "9x ") == shown,
                "bytes after the fourteenth changed the result");
        if (digits) {
            const std::string expected = Number(stamp, 6, 2) + "." + Number(stamp, 4, 2) + "." +
                                         stamp.substr(0, 4) + " " + Number(stamp, 8, 2) + ":" +
                                         stamp.substr(10, 2) + ":" + stamp.substr(12, 2);
            Require(shown == expected, "a full stamp of digits is not shown as d.m.yyyy h:mm:ss");
        }
    }
    return 0;
}
