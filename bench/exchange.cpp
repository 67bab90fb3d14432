// Building the benchmark's one exchange with the library's own request builders.
#include "exchange.h"

#include "communicator.h"
#include "requests.h"

namespace kalvex::bench {

std::string Exchange::Url() const {
    return "https://" + host + ":" + std::to_string(port) + target;
}

Exchange SendSmsExchange(long port) {
    Exchange exchange;
    exchange.host = kHost;
    exchange.port = port;
    exchange.target = "/" + SendRequestObject(kLogin, kPassword);
    // What the library's transport sends besides Host and Content-Length:
    // its user agent, its keep-alive line and the XML content type; it
    // suppresses libcurl's Accept and Expect lines.
    exchange.headers = {
        {"User-Agent", "Mozilla/4.0 (compatible; Kalvex Sender; Windows)"},
        {"Connection", "Keep-Alive"},
        {"Content-Type", "text/xml"},
    };
    exchange.body = SendRequestBody(Communicator::PrepareText(kText), kRecipient);
    return exchange;
}

bool IsAcceptedAnswer(const std::string& answer) {
    return !Communicator::GetXmlValue(answer, "id").empty();
}

}  // namespace kalvex::bench
