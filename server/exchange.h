// What the server layer hands to a request handler, and what a handler may
// do with it. The layer knows HTTP and nothing of what is served: it reads a
// request within its deadlines and limits, finds the route, and carries out
// the one reply that the handler chooses. Handlers run on the server's
// threads and must not block; a handler that needs to wait keeps the
// exchange and replies later, from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http_message.h"
#include "router.h"

namespace kalvex::server {

// A response that stays open and is written piece by piece (server-sent
// events). All operations are thread-safe.
class ResponseStream {
  public:
    virtual ~ResponseStream() = default;
    // Queues `bytes` for the client; false once the client has gone or the
    // server is stopping (the stream is then closed and stays closed).
    virtual bool Write(std::string bytes) = 0;
    // Ends the response and closes the connection.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
};

// A connection a handler has taken over from the server (Exchange::TakeOver):
// the answers to the requests before its own have been sent, and the server
// writes nothing more on it. The taker may send the head of an answer, and
// ends it with one of Close, Abort and Hold; one let go without that is
// closed. All operations are thread-safe.
class TakenConnection {
  public:
    virtual ~TakenConnection() = default;
    // The request's record in the request log, once: the status sent (0:
    // none) and a few words.
    virtual void Log(int status, std::string outcome) = 0;
    // Sends the head of `response` (its status and fields, with the
    // Content-Length of its body) within the write deadline, then calls
    // `written` on a server thread; a failed write closes the connection and
    // `written` is not called.
    virtual void WriteHead(HttpResponse response, std::function<void()> written) = 0;
    // An orderly close: TLS close and TCP FIN.
    virtual void Close() = 0;
    // A TCP reset, without a TLS close.
    virtual void Abort() = 0;
    // Keeps the connection, sending nothing more, until the client closes its
    // side, the connection's idle limit passes or the server stops.
    virtual void Hold() = 0;
};

using TakeOverHandler = std::function<void(std::shared_ptr<TakenConnection>)>;

// One request and the right to reply to it. Exactly one of the reply
// operations takes effect, the first one called; later calls do nothing.
// All operations are thread-safe. Replies to pipelined requests leave in
// the order the requests came, whichever is answered first. An exchange
// released without a reply is answered 500.
class Exchange {
  public:
    virtual ~Exchange() = default;

    virtual const HttpRequest& Request() const = 0;

    // Sends `response` now.
    virtual void Respond(HttpResponse response) = 0;
    // Sends `response` after `delay`; a stop of the server sends it at once.
    virtual void RespondAfter(std::chrono::milliseconds delay, HttpResponse response) = 0;
    // Takes the connection over instead of answering: once the answers to
    // the earlier requests have gone, `takeOver` gets it on a server thread.
    virtual void TakeOver(TakeOverHandler takeOver) = 0;
    // Sends the head of `head` (no Content-Length; the body is delimited by
    // the connection's close) and returns the stream for the body. The
    // connection is taken out of keep-alive and has no idle limit while the
    // stream is open; a stop of the server closes it.
    virtual std::shared_ptr<ResponseStream> OpenStream(HttpResponse head) = 0;

    // Runs `action` on a server thread after `delay`, unless the server
    // stops first (then it never runs). For a handler that waits for
    // something with a time limit.
    virtual void After(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    // Whether the client is still connected (false once it has closed its
    // side, even while it may still read the answer).
    virtual bool ClientConnected() const = 0;
};

}  // namespace kalvex::server
