// Drop, reset and stall through the server's TakenConnection.
#include "connection_faults.h"

#include <utility>

namespace kalvex::sandbox {

// Takes the connection over from the server and, once it is handed over, closes it, aborts it or
// sends only the head of the response. Drop and reset log status 0, as no status was sent, and do
// so before the connection ends.
void AnswerWithFault(server::Exchange& exchange, ConnectionFault fault,
                     server::HttpResponse response) {
    exchange.TakeOver([fault, response = std::move(response)](
                          std::shared_ptr<server::TakenConnection> connection) mutable {
        switch (fault) {
            case ConnectionFault::kDrop:
                connection->Log(0, std::move(response.logOutcome));
                connection->Close();
                break;
            case ConnectionFault::kReset:
                connection->Log(0, std::move(response.logOutcome));
                connection->Abort();
                break;
            case ConnectionFault::kStall: {
                // Status and outcome are copied first because WriteHead consumes `response`. The
                // callback shares ownership of the connection, logging and holding it only after
                // the head is written.
                const int status = response.status;
                std::string outcome = response.logOutcome;
                server::TakenConnection& taken = *connection;
                taken.WriteHead(std::move(response),
                                [connection, status, outcome = std::move(outcome)]() mutable {
                                    connection->Log(status, std::move(outcome));
                                    connection->Hold();
                                });
                break;
            }
        }
    });
}

}  // namespace kalvex::sandbox
