// Server-sent events to every open stream of the inbox, and the requests
// that wait for a message to match. No stream or waiter holds a thread: a
// stream is written to when something happens, a waiter is called then.
// The writes to the streams are made by the hub's one thread, so that the
// request that caused an event is answered without waiting for them; a
// stream quiet for 15 s gets a comment line.
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/exchange.h"

namespace kalvex::sandbox::inbox {

class EventHub {
  public:
    EventHub();
    ~EventHub();  // stops
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Ends the writing thread; events not yet written are dropped, and
    // later ones too. Called before the server whose streams it writes to
    // goes.
    void Stop();
    // `stream` gets every event published from now on, until it closes.
    void AddStream(std::shared_ptr<server::ResponseStream> stream);
    // Whether any stream may be open (one closed since the last event may
    // still count): an event nobody can receive need not be written.
    bool HasStreams() const;

    // "id: <sequence>\nevent: <event>\ndata: <data>\n\n" to every open
    // stream, for each pair of `events` in one write, soon after the call
    // and in the order of the calls. Each data is one line of JSON.
    void Publish(std::uint64_t sequence,
                 const std::vector<std::pair<std::string, std::string>>& events);

    // Calls `check` after each new message and each change of a status
    // until `done` is set, by `check` itself or by anyone else (a waiter
    // whose time is up).
    void AddWaiter(std::shared_ptr<std::atomic<bool>> done, std::function<void()> check);
    // Runs the waiters; the store's listener calls it after a new message
    // or a changed status.
    void WakeWaiters();

  private:
    struct Waiter {
        std::shared_ptr<std::atomic<bool>> done;
        std::function<void()> check;
    };

    void WriteFrames();

    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::string> frames_;  // not yet written
    bool stopping_ = false;
    std::vector<std::shared_ptr<server::ResponseStream>> streams_;
    std::vector<Waiter> waiters_;
    std::thread writer_;
};

}  // namespace kalvex::sandbox::inbox
