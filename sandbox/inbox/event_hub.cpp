// Writing events to the open streams from one thread, and answering the
// requests that wait for a message.
#include "event_hub.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kalvex::sandbox::inbox {
namespace {

constexpr std::chrono::seconds kKeepAliveEvery{15};

}  // namespace

void EventHub::AddStream(std::shared_ptr<server::ResponseStream> stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                  [](const auto& open) { return !open->IsOpen(); }),
                   streams_.end());
    streams_.push_back(std::move(stream));
}

bool EventHub::HasStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !streams_.empty();
}

EventHub::EventHub() : writer_([this] { WriteFrames(); }) {}

EventHub::~EventHub() {
    Stop();
}

void EventHub::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        frames_.clear();
    }
    queued_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void EventHub::Publish(std::uint64_t sequence,
                       const std::vector<std::pair<std::string, std::string>>& events) {
    std::string frame;
    const std::string id = "id: " + std::to_string(sequence) + "\n";
    for (const auto& [event, data] : events) {
        frame += id + "event: " + event + "\ndata: " + data + "\n\n";
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        frames_.push_back(std::move(frame));
    }
    queued_.notify_one();
}

void EventHub::WriteFrames() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        const bool woken = queued_.wait_for(lock, kKeepAliveEvery,
                                            [this] { return stopping_ || !frames_.empty(); });
        if (stopping_) {
            return;
        }
        // A quiet stream gets a comment now and then, so that a client gone
        // without a word (or one that only half-closed) is found by the
        // failing write, and its connection closes.
        std::string frame = ": keep-alive\n\n";
        if (woken) {
            frame = std::move(frames_.front());
            frames_.pop_front();
        }
        // Written outside the lock, so that publishing never waits for it.
        const std::vector<std::shared_ptr<server::ResponseStream>> streams = streams_;
        lock.unlock();
        std::vector<const server::ResponseStream*> closed;
        for (const auto& stream : streams) {
            if (!stream->Write(frame)) {
                closed.push_back(stream.get());
            }
        }
        lock.lock();
        streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                      [&closed](const auto& stream) {
                                          return std::find(closed.begin(), closed.end(),
                                                           stream.get()) != closed.end();
                                      }),
                       streams_.end());
    }
}

void EventHub::AddWaiter(std::shared_ptr<std::atomic<bool>> done, std::function<void()> check) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [](const Waiter& waiter) { return waiter.done->load(); }),
                   waiters_.end());
    waiters_.push_back({std::move(done), std::move(check)});
}

void EventHub::WakeWaiters() {
    std::vector<Waiter> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                      [](const Waiter& waiter) { return waiter.done->load(); }),
                       waiters_.end());
        waiting = waiters_;
    }
    // Outside the lock: a check may reply, and replies may take locks of
    // their own.
    for (const Waiter& waiter : waiting) {
        if (!waiter.done->load()) {
            waiter.check();
        }
    }
}

}  // namespace kalvex::sandbox::inbox
