// What the listeners, sessions and exchanges of one server share: the
// io_context, the limits, the request log, the open sessions and the timers
// of Exchange::After, so that a stop reaches all of them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server_limits.h"

namespace kalvex::server {

// One line of the request log, without anything of the target.
struct RequestRecord {
    std::string method;  // a standard method, or "-" for anything else
    std::string route;   // the route's name, or "-" when none matched
    int status = 0;      // 0: no answer was sent (closed or reset)
    std::string outcome;
    int port = 0;           // the listener's port
    bool byServer = false;  // answered by the server itself: no route, a limit, malformed
};

using RequestLogger = std::function<void(const RequestRecord&)>;

class SessionBase;

class ServerCore {
  public:
    ServerCore(ServerLimits limits, RequestLogger logger);

    boost::asio::io_context& Io() { return io_; }
    const ServerLimits& Limits() const { return limits_; }
    void Log(const RequestRecord& record) const;
    bool Stopping() const { return stopping_; }

    // Adds an open connection; false (and nothing added) at the cap or
    // while stopping.
    bool Register(const std::shared_ptr<SessionBase>& session);
    void Unregister(const SessionBase* session);
    std::size_t OpenSessionCount();

    // Runs `action` on a server thread after `delay` unless the server stops first.
    void After(std::chrono::milliseconds delay, std::function<void()> action);

    // Marks the server stopping, cancels the After timers and asks every
    // session to finish. Runs on a server thread.
    void BeginStop();
    // Closes every session at once (after the threads have ended).
    void CloseAll();

  private:
    std::vector<std::shared_ptr<SessionBase>> OpenSessions();

    const ServerLimits limits_;
    const RequestLogger logger_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;  // guards the two below
    std::unordered_map<const SessionBase*, std::weak_ptr<SessionBase>> sessions_;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;

    // Last, so that it goes first: a handler it still holds may own a session,
    // whose end unregisters it and logs, and that needs all of the above.
    boost::asio::io_context io_;
};

}  // namespace kalvex::server
