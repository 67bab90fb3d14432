// The router of one listener: routes by method and path pattern to the
// handlers, and words the server's own error answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_message.h"

namespace kalvex::server {

class Exchange;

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
