// Registering sessions, the After timers, and the stop that reaches them all.
#include "server_core.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "session.h"

namespace kalvex::server {

// Keeps track of the sessions and timers that a stop must reach, with one mutex guarding both
// lists. Once BeginStop sets stopping_, Register refuses sessions and After drops its action. The
// lists hold weak pointers, so being listed keeps nothing alive: a timer lives through its own
// wait handler, and a session through its other owners.
ServerCore::ServerCore(ServerLimits limits, RequestLogger logger)
    : limits_(limits), logger_(std::move(logger)) {}

void ServerCore::Log(const RequestRecord& record) const {
    // Calling an empty std::function would throw, and a server may run without a logger.
    if (logger_) {
        logger_(record);
    }
}

bool ServerCore::Register(const std::shared_ptr<SessionBase>& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Limit check and insertion share one lock, so two connections cannot both take the last
    // place.
    if (stopping_ || sessions_.size() >= limits_.maxConnections) {
        return false;
    }
    sessions_.emplace(session.get(), session);
    return true;
}

void ServerCore::Unregister(const SessionBase* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session);
}

std::size_t ServerCore::OpenSessionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

void ServerCore::After(std::chrono::milliseconds delay, std::function<void()> action) {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        // Timers that have fired leave expired entries; clearing them on each call keeps the list
        // from growing.
        timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                     [](const auto& held) { return held.expired(); }),
                      timers_.end());
        timers_.push_back(timer);
        // Begun under the lock that BeginStop() cancels under, so that a
        // stop cannot fall between the two (and a timer is never used by
        // two threads at once).
        timer->async_wait(
            [this, timer, action = std::move(action)](boost::system::error_code error) {
                // A timer may have expired just before the cancel, its handler already queued
                // without an error, so stopping_ is checked too.
                if (!error && !stopping_) {
                    action();
                }
            });
    }
}

std::vector<std::shared_ptr<SessionBase>> ServerCore::OpenSessions() {
    // Owning copies let callers act on sessions after the mutex is released; a session that
    // unregistered itself under it would deadlock.
    std::vector<std::shared_ptr<SessionBase>> open;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, session] : sessions_) {
        if (std::shared_ptr<SessionBase> alive = session.lock()) {
            open.push_back(std::move(alive));
        }
    }
    return open;
}

void ServerCore::BeginStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto& held : timers_) {
            if (auto timer = held.lock()) {
                timer->cancel();
            }
        }
        timers_.clear();
    }
    // Outside the block above because OpenSessions takes the same mutex. Shutdown is posted to
    // each session's own executor.
    for (const auto& session : OpenSessions()) {
        boost::asio::post(session->Executor(), [session] { session->Shutdown(); });
    }
}

// Closes on the calling thread, so unlike BeginStop it needs no thread running the io_context.
void ServerCore::CloseAll() {
    for (const auto& session : OpenSessions()) {
        session->CloseNow();
    }
}

}  // namespace kalvex::server
