// kalvex_inbox_library_client: one library operation against a sandbox, for
// the browser test, which drives the library through this program.
//   kalvex_inbox_library_client PORT CA_FILE send LOGIN RECIPIENT TEXT
//   kalvex_inbox_library_client PORT CA_FILE report LOGIN ID
// The password comes from KALVEX_TEST_PASSWORD, never from the arguments.
// TEXT is Windows-1250 bytes, as the library takes it. Prints one JSON line:
// {"code": N, "id": "...", "status": "..."}.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "communicator.h"

int main(int argc, char** argv) {
    const char* password = std::getenv("KALVEX_TEST_PASSWORD");
    const std::string operation = argc > 3 ? argv[3] : "";
    if (password == nullptr ||
        !((operation == "send" && argc == 7) || (operation == "report" && argc == 6))) {
        std::fprintf(stderr, "usage: see the comment at the top of library_client.cpp\n");
        return 2;
    }
    kalvex::GatewayTarget target;
    target.xmlApiHost = "localhost";
    target.directApiHost = "localhost";
    target.port = std::atol(argv[1]);
    target.caFile = argv[2];
    target.connectTimeoutSeconds = 5;
    target.stallTimeoutSeconds = 2;
    target.totalTimeoutSeconds = 20;
    kalvex::Communicator communicator(target);
    SmsInfo info;
    const std::int32_t code =
        operation == "send" ? communicator.Send(argv[4], password, argv[5], argv[6], &info)
                            : communicator.GetDeliveryReport(argv[4], password, argv[5], &info);
    // Ids and statuses are ASCII; nothing else of the record is printed.
    std::printf("{\"code\": %d, \"id\": \"%s\", \"status\": \"%s\"}\n", static_cast<int>(code),
                info.id.c_str(), info.status.c_str());
    return 0;
}
