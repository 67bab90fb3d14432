// A program that knows the library only through its installed header and
// shared library: it sends one message and asks for its delivery report.
// The account comes from KALVEX_LOGIN and KALVEX_PASSWORD, which are never
// printed. Prints one line per call; exits 0 when both calls returned 0.
#include <KalvexApi/KalvexApi.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main() {
    const std::string login = Setting("KALVEX_LOGIN");
    const std::string password = Setting("KALVEX_PASSWORD");

    SmsInfo info;
    const std::int32_t sent =
        SendSms(login, password, "+420777123456", "Sent through the installed library", &info);
    std::cout << "send code=" << sent << " id=" << info.id << '\n';
    if (sent != 0) {
        std::cout << "send error=" << info.error << '\n';
        return EXIT_FAILURE;
    }

    const std::int32_t asked = GetDeliveryInfo(login, password, info.id, &info);
    std::cout << "delivery code=" << asked << " status=" << info.status << '\n';
    if (asked != 0) {
        std::cout << "delivery error=" << info.error << '\n';
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
