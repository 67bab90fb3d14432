// The intake's line to the queue's writer: requests wait in line while the
// previous batch is written, and every request waiting then goes in the
// next batch (which shares the queue's next commit with whatever else is
// written then). Each is answered only after its commit, from this line's
// own thread, so that no server thread waits for a commit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queue/queue.h"

namespace kalvex::relay {

// Begins an Answer's error when the commit's outcome is unknown (its
// connection broke during the COMMIT): it may have been kept.
inline const std::string kOutcomeUnknown = "outcome unknown: ";

class GroupCommit {
  public:
    // The answer to one request: the queued ids after the commit, or nullopt
    // with the reason when it could not be committed (nothing was kept,
    // unless the reason begins with kOutcomeUnknown).
    using Answer = std::function<void(std::optional<Queued> queued, const std::string& error)>;
    // A row the commit queued: its id and recipient.
    using QueuedRow = std::pair<std::int64_t, std::string>;
    // Called once after every commit that queued something new, with the
    // rows (messages to one recipient) it queued.
    using Committed = std::function<void(const std::vector<QueuedRow>& rows)>;
    using Now = std::function<std::int64_t()>;

    GroupCommit(Queue& queue, Now now, Committed committed, std::size_t maxBatch = 512);
    ~GroupCommit();  // Stop()
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Queues `message` for the next commit; `answer` runs after it. After
    // Stop() the answer is an error at once.
    void Submit(NewMessage message, Answer answer);
    // Commits what is waiting, answers it, and ends the thread.
    void Stop();

  private:
    struct Request {
        NewMessage message;
        Answer answer;
    };
    void Run();
    void CommitBatch(std::vector<Request>& batch);

    Queue& queue_;
    Now now_;
    Committed committed_;
    std::size_t maxBatch_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Request> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvex::relay
