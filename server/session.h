// One connection's request/response cycle: reads requests within the
// deadlines and limits, hands each to its route's handler and carries out
// the replies in request order, over a plain or a TLS stream (streams.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exchange.h"
#include "server_core.h"

namespace kalvex::server {

class StreamState;

// The reply a handler chose for one request.
struct Reply {
    enum class Kind { Respond, Stream, TakeOver };
    Kind kind = Kind::Respond;
    HttpResponse response;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<StreamState> stream;  // Kind::Stream
    TakeOverHandler takeOver;             // Kind::TakeOver
    // The handler released its exchange without a reply: a 500 in the
    // listener's wording of errors.
    bool unanswered = false;
};

// What exchanges and streams see of a session. Every member function but
// Executor() and ClientConnected() runs on the session's strand.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
  public:
    virtual ~SessionBase() = default;

    virtual boost::asio::any_io_executor Executor() = 0;
    bool ClientConnected() const { return clientConnected_; }

    // Carries out `reply` for request number `sequence` once its turn comes.
    virtual void Deliver(std::uint64_t sequence, Reply reply) = 0;
    // The body of an open stream.
    virtual void StreamWrite(std::string bytes) = 0;
    virtual void StreamClose() = 0;
    // What the taker of the connection does with it (TakenConnection).
    virtual void TakenLog(int status, std::string outcome) = 0;
    virtual void TakenWriteHead(HttpResponse response, std::function<void()> written) = 0;
    virtual void TakenClose() = 0;
    virtual void TakenAbort() = 0;
    virtual void TakenHold() = 0;
    // The server stops: send what is ready, release held answers, close.
    virtual void Shutdown() = 0;
    // Closes the connection at once, without a TLS close.
    virtual void CloseNow() = 0;

  protected:
    std::atomic<bool> clientConnected_{true};
};

// The body side of ResponseStream, shared by the handler and the session.
class StreamState : public ResponseStream {
  public:
    explicit StreamState(std::weak_ptr<SessionBase> session) : session_(std::move(session)) {}
    bool Write(std::string bytes) override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    // Called by the session once the connection has gone.
    void MarkClosed() { open_ = false; }

  private:
    std::weak_ptr<SessionBase> session_;
    std::atomic<bool> open_{true};
};

// The connection as its taker holds it; closed when let go without an end.
class TakenConnectionState : public TakenConnection {
  public:
    explicit TakenConnectionState(std::weak_ptr<SessionBase> session)
        : session_(std::move(session)) {}
    ~TakenConnectionState() override;
    void Log(int status, std::string outcome) override;
    void WriteHead(HttpResponse response, std::function<void()> written) override;
    void Close() override;
    void Abort() override;
    void Hold() override;

  private:
    // Runs `action` on the session's strand, unless the session has gone.
    template <class Action>
    void OnStrand(Action action);

    std::weak_ptr<SessionBase> session_;
    std::atomic<bool> ended_{false};
};

// The exchange given to a handler for request number `sequence`.
std::shared_ptr<Exchange> MakeExchange(std::weak_ptr<SessionBase> session,
                                       std::weak_ptr<ServerCore> core, std::uint64_t sequence,
                                       HttpRequest request);

// Starts serving the accepted `socket`: over TLS with `tls`, plain without.
// `router` and `core` must outlive the session.
void StartSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls,
                  const Router& router, ServerCore& core, std::weak_ptr<ServerCore> coreHandle);

}  // namespace kalvex::server
