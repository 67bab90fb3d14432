// Formatting one request log line.
#include "request_log.h"

#include "utc_time.h"

namespace kalvex::sandbox {
namespace {

std::string Printable(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        // Without the cast, where plain char is signed, bytes from 0x80 up would be negative and
        // pass the <= 0x20 test, turning each byte of a UTF-8 letter into '?'. As unsigned values
        // they are kept.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return result;
}

}  // namespace

std::string RequestLogLine(TimePoint time, std::string_view method, std::string_view path,
                           int status, std::string_view outcome) {
    return messaging::IsoUtcTime(time) + " " + Printable(method) + " " + Printable(path) + " " +
           (status == 0 ? std::string("-") : std::to_string(status)) + " " + std::string(outcome) +
           "\n";
}

}  // namespace kalvex::sandbox
