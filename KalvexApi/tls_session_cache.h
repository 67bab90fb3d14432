// TlsSessionCache: the TLS sessions of one program's exchanges with its
// gateway, so that a handshake after the first resumes one instead of
// checking the certificate chain again. What it keeps, and for how long:
// - only TLS 1.3 sessions (tickets, resumed with a fresh (EC)DHE exchange,
//   so each connection keeps forward secrecy; libcurl sends no early data);
//   a handshake that ends in TLS 1.2 leaves nothing to resume;
// - for one gateway: host names, port, CA file or certificate directory, and
//   that file's or directory's identity (device, inode, size, change time).
//   An exchange with any other starts an empty cache, so a changed CA or a
//   changed gateway is met by a full handshake and a certificate check;
// - at most `lifetime` after the first handshake whose session it keeps:
//   then the cache starts empty again (the gateway's own ticket lifetime
//   may end a session sooner);
// - in memory only, never written anywhere.
// Exchanges through one cache must not run at the same time: libcurl (before
// 8.10) hands one session object to every connection that resumes it, and
// OpenSSL changes that object while a handshake resumes it. So each thread
// keeps a cache of its own (the relay: one per sender).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "exchange_hooks.h"

namespace kalvex {

class TlsSessionCache final : public SessionCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds kDefaultLifetime = std::chrono::minutes(10);

    explicit TlsSessionCache(std::chrono::milliseconds lifetime = kDefaultLifetime,
                             Clock now = &std::chrono::steady_clock::now);
    ~TlsSessionCache() override;
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    std::shared_ptr<void> Attach(CURL* easy, const GatewayTarget& target, CURLcode& rc) override;
    bool Resumed(CURL* easy) const override;

  private:
    struct Share;

    const std::chrono::milliseconds lifetime_;
    const Clock now_;
    std::mutex mutex_;
    std::shared_ptr<Share> current_;  // null until the first exchange
};

}  // namespace kalvex
