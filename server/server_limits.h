// The deadlines and limits that every connection of a server keeps.
#pragma once

#include <chrono>
#include <cstddef>

namespace kalvex::server {

struct ServerLimits {
    // From accepting the connection to the end of the TLS handshake.
    std::chrono::milliseconds handshake{10000};
    // From the first byte of a request to the end of its head.
    std::chrono::milliseconds head{10000};
    // From the end of the head to the end of the body.
    std::chrono::milliseconds body{30000};
    // How long a kept-alive connection may wait for its next request while
    // it has no answer outstanding; also how long a held connection stays
    // (TakenConnection::Hold).
    std::chrono::milliseconds idle{30000};
    // How long one write to the client may take (a client that reads no
    // answers is closed).
    std::chrono::milliseconds write{30000};
    // How long connections get at a stop to send what is ready before they
    // are closed hard.
    std::chrono::milliseconds stopGrace{300};

    // Request line and fields: 431 beyond. Below 64 KiB, the longest field
    // value that the parser holds.
    std::size_t maxHeadBytes = 16 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;  // the decoded body: 413 beyond
    std::size_t maxConnections = 4096;     // further connections are closed at once
    // Requests read ahead of their answers on one connection; reading waits
    // while this many are unanswered.
    std::size_t maxPipelined = 32;
};

}  // namespace kalvex::server
