// The exchange every client of the benchmark makes: the library's SendSms
// request (target, header lines, body), built with the library's own request
// builders so that each comparison sends exactly the bytes the library sends.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kalvex::bench {

// The sandbox's default account; the benchmark never prints it.
constexpr const char* kLogin = "kiwi";
constexpr const char* kPassword = "kiwi";
constexpr const char* kRecipient = "420777123456";
constexpr const char* kText = "Benchmark message: one call, one fresh TLS connection.";
constexpr const char* kHost = "localhost";
constexpr const char* kSystemCertDirectory = "/etc/ssl/certs";

struct Exchange {
    std::string host;
    long port = 0;
    std::string target;                                        // "/apixml30/receiver?..."
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Content-Length
    std::string body;

    std::string Url() const;  // "https://host:port" + target
};

// The SendSms exchange with the sandbox at `port`.
Exchange SendSmsExchange(long port);

// Whether `answer` is the sandbox's acceptance of a message (it names an id).
bool IsAcceptedAnswer(const std::string& answer);

}  // namespace kalvex::bench
