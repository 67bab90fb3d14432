// The intake's group commit: the requests waiting in line share one commit,
// each answered after it.
#include "group_commit.h"

#include <algorithm>
#include <iterator>

namespace kalvex::relay {

// Gathers requests from many threads into batches that one thread writes, each batch by a single
// call to the queue. Submit() appends to the shared line under the mutex; Run() takes a batch out
// under it and lets go before CommitBatch() writes and answers, so new requests can line up
// meanwhile. The thread is the last member declared and so starts after all that it uses is built.
// A batch size of 0 is raised to 1, or Run() would spin on empty batches.
GroupCommit::GroupCommit(Queue& queue, Now now, Committed committed, std::size_t maxBatch)
    : queue_(queue),
      now_(std::move(now)),
      committed_(std::move(committed)),
      maxBatch_(std::max<std::size_t>(maxBatch, 1)),
      thread_([this] { Run(); }) {}

GroupCommit::~GroupCommit() {
    Stop();
}

void GroupCommit::Submit(NewMessage message, Answer answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            waiting_.push_back(Request{std::move(message), std::move(answer)});
            wake_.notify_one();
            return;
        }
    }
    // Called on the submitter's own thread and outside the lock, so the answer may call Submit()
    // again.
    answer(std::nullopt, "the relay is stopping");
}

// A second call finds the thread already joined and does nothing more. It must not be called from
// an answer or from the committed callback, as the thread would be joining itself.
void GroupCommit::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void GroupCommit::Run() {
    for (;;) {
        std::vector<Request> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            // Checked on the line rather than on the stop flag, so that all requests accepted
            // before Stop() are still written. With 1300 waiting and batches of 512, that takes
            // rounds of 512, 512 and 276.
            if (waiting_.empty()) {
                return;
            }
            const std::size_t take = std::min(waiting_.size(), maxBatch_);
            batch.assign(std::make_move_iterator(waiting_.begin()),
                         std::make_move_iterator(waiting_.begin() + take));
            waiting_.erase(waiting_.begin(), waiting_.begin() + take);
        }
        CommitBatch(batch);
    }
}

void GroupCommit::CommitBatch(std::vector<Request>& batch) {
    std::vector<NewMessage> messages;
    messages.reserve(batch.size());
    for (Request& request : batch) {
        // The requests' messages are empty shells from here on; the recipients are read from
        // `messages` below.
        messages.push_back(std::move(request.message));
    }
    std::vector<Queued> answers;
    std::string error;
    try {
        answers = queue_.Add(messages, now_());
    } catch (const QueueOutcomeUnknown& failure) {
        error = kOutcomeUnknown + failure.what();
    } catch (const QueueError& failure) {
        error = failure.what();
    }
    if (!error.empty()) {
        for (Request& request : batch) {
            request.answer(std::nullopt, error);
        }
        return;
    }
    std::vector<QueuedRow> rows;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // A repeated or conflicting request queued nothing new, so its ids are not reported as new
        // rows.
        if (!answers[i].repeated && !answers[i].conflict) {
            for (std::size_t k = 0; k < answers[i].ids.size(); ++k) {
                rows.emplace_back(answers[i].ids[k], messages[i].recipients[k]);
            }
        }
        // Moves the ids away, so the rows must have been collected before.
        batch[i].answer(std::move(answers[i]), "");
    }
    if (!rows.empty() && committed_) {
        committed_(rows);
    }
}

}  // namespace kalvex::relay
