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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvex::server {

// One request as read from the connection.
using Parameters = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // as sent, e.g. "POST"
    std::string target;  // the request target as sent (never logged)
    std::string path;    // the target up to the first '?', not decoded
    std::string query;   // what follows the first '?', not decoded; "" when none
    // Header fields in the order received; names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the decoded body (chunked framing removed)
    // The segments that the route's "{name}" parts matched, percent-decoded.
    Parameters pathParameters;

    // The first value of header `name` (lower case), or nullopt.
    std::optional<std::string_view> Header(std::string_view name) const;
    // The first value of query parameter `name`, form-decoded (%XX and '+'),
    // or nullopt when the query has no such parameter or is malformed.
    std::optional<std::string> QueryValue(std::string_view name) const;
    // Every query parameter in order, form-decoded; nullopt when the query
    // is malformed (a '%' without two hex digits, a character that a query
    // cannot hold).
    std::optional<Parameters> QueryParameters() const;
    // The segment that "{name}" of the route matched, or nullopt.
    std::optional<std::string_view> PathParameter(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;  // "" : no Content-Type field
    std::string body;
    // Further header fields (not Content-Length, Content-Type or Connection,
    // which the layer writes itself).
    std::vector<std::pair<std::string, std::string>> headers;
    // A few words for the request log; never a login, password or query.
    std::string logOutcome;
};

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

// One request and the right to reply to it. Exactly one of the reply
// operations takes effect, the first one called; later calls do nothing.
// All operations are thread-safe. Replies to pipelined requests leave in
// the order the requests came, whichever is answered first. An exchange
// dropped without a reply is answered 500.
class Exchange {
  public:
    virtual ~Exchange() = default;

    virtual const HttpRequest& Request() const = 0;

    // Sends `response` now.
    virtual void Respond(HttpResponse response) = 0;
    // Sends `response` after `delay`; a stop of the server sends it at once.
    virtual void RespondAfter(std::chrono::milliseconds delay, HttpResponse response) = 0;
    // Closes the connection without an answer (an orderly TLS and TCP close).
    virtual void Drop(std::string logOutcome) = 0;
    // Resets the TCP connection (RST, no TLS close) without an answer.
    virtual void Reset(std::string logOutcome) = 0;
    // Sends the head of `response` (its status and fields, with the
    // Content-Length of its body) and then nothing, until the client gives
    // up, the connection's idle limit passes or the server stops.
    virtual void Stall(HttpResponse response) = 0;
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

// `text` with each "%XX" turned into the byte XX (a '%' without two hex
// digits stands for itself) and, with `plusIsSpace`, each '+' into a space.
std::string PercentDecode(std::string_view text, bool plusIsSpace = false);

using Handler = std::function<void(std::shared_ptr<Exchange>)>;

// Routes by method and path. A path pattern is exact ("/apixml30/receiver"),
// a prefix ("/api/v1/*"), a suffix ("*/receiver.asp") or made of segments
// ("/api/v1/messages/{id}/status", where "{id}" matches one non-empty
// segment, given to the handler percent-decoded as a path parameter); the
// first route added that matches wins. A HEAD request takes the GET route
// of its path when it has none of its own (the answer goes without its
// body). A path that matches a route of another method is answered 405 with
// an Allow field, one that matches none 404. `name` is what the request log
// shows for the route (the raw path never is).
class Router {
  public:
    void Add(std::string method, std::string pattern, std::string name, Handler handler);

    struct Match {
        const Handler* handler = nullptr;  // null: no route
        std::string name;                  // "" when no route matched
        int status = 0;                    // 404 or 405 when handler is null
        std::string allow;                 // for a 405: the methods of the path
        Parameters parameters;             // what the "{name}" segments matched
    };
    Match Find(std::string_view method, std::string_view path) const;

    // How the server words its own answers on this router's listener (404,
    // 405, 400, 413, 415, 431, 500): `format` gets the status and a few
    // words; by default, those words as text/plain.
    using ErrorFormat = std::function<HttpResponse(int status, std::string_view words)>;
    void SetErrorFormat(ErrorFormat format);
    HttpResponse Error(int status, std::string_view words) const;

  private:
    struct Route {
        std::string method;
        std::string pattern;
        std::string name;
        Handler handler;
    };
    std::vector<Route> routes_;
    ErrorFormat errorFormat_;
};

}  // namespace kalvex::server
