// What a program that links the library's internal units may add to its
// exchanges: a check made between the TLS handshake and the first byte of
// the request, and a cache of TLS sessions that the program keeps. The
// exports add neither: each of their calls makes a full handshake on a
// connection of its own and keeps nothing.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>

#include "gateway_target.h"

namespace kalvex {

// TLS sessions shared by the exchanges of several Communicators (of one
// program, on any of its threads) with one gateway.
class SessionCache {
  public:
    virtual ~SessionCache() = default;
    // Sets `easy` up to resume a session with `target` and to keep the one
    // its handshake makes. The caller keeps what it returns until `easy` is
    // cleaned up; null: this exchange resumes nothing. A failed option is
    // left in `rc`.
    virtual std::shared_ptr<void> Attach(CURL* easy, const GatewayTarget& target, CURLcode& rc) = 0;
    // Whether the connection of `easy`, its handshake done, resumed a session.
    virtual bool Resumed(CURL* easy) const = 0;
};

struct ExchangeHooks {
    // Called once the connection and its TLS handshake are done, before any
    // byte of the request goes out, on the exchange's thread; false ends the
    // exchange with nothing of the request sent. The exchange's time limits
    // do not run while it waits: it must return soon. Empty: none.
    std::function<bool()> beforeRequest;
    // Null: no session kept, a full handshake each exchange. Must outlive
    // the Communicator.
    SessionCache* sessions = nullptr;
};

}  // namespace kalvex
