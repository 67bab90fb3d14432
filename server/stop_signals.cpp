// Blocking the stop (and reload) signals and the thread that waits for them.
#include "stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kalvex::server {
namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void Block(const sigset_t& set) {
    const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (error != 0) {
        throw std::runtime_error(std::string("cannot block stop signals: ") + std::strerror(error));
    }
}

}  // namespace

void BlockStopSignals() {
    Block(StopSignals());
}

void BlockReloadSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    Block(set);
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop)
    : onStop_(std::move(onStop)), thread_([this] { Wait(); }) {}

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop, std::function<void()> onReload)
    : onStop_(std::move(onStop)), onReload_(std::move(onReload)), thread_([this] { Wait(); }) {}

StopSignalWatcher::~StopSignalWatcher() {
    closing_ = true;
    // The thread is woken with a signal of its own; once it has one, it
    // takes no more, and a signal sent to a finished thread is lost.
    if (!finished_) {
        pthread_kill(thread_.native_handle(), SIGTERM);
    }
    thread_.join();
}

void StopSignalWatcher::Wait() {
    sigset_t set = StopSignals();
    if (onReload_) {
        sigaddset(&set, SIGHUP);
    }
    int received = 0;
    while (sigwait(&set, &received) == 0 && received == SIGHUP && !closing_) {
        onReload_();
    }
    finished_ = true;
    if (!closing_) {
        onStop_();
    }
}

}  // namespace kalvex::server
