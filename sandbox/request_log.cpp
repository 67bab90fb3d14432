#include "request_log.h"

#include <cstdio>
#include <ctime>

namespace kalvex::sandbox {
namespace {

std::string Printable(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return result;
}

std::string FormatUtc(TimePoint time) {
    const auto sinceEpoch = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
    return text;
}

}  // namespace

std::string RequestLogLine(TimePoint time, std::string_view method, std::string_view path,
                           int status, std::string_view outcome) {
    return FormatUtc(time) + " " + Printable(method) + " " + Printable(path) + " " +
           (status == 0 ? std::string("-") : std::to_string(status)) + " " + std::string(outcome) +
           "\n";
}

}  // namespace kalvex::sandbox
