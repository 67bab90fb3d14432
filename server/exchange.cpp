// The exchange, stream and taken-connection objects that handlers hold. Each
// call is carried to the session's strand; once the session has gone, calls
// do nothing.
#include <boost/asio/post.hpp>

#include <utility>

#include "session.h"

namespace kalvex::server {
namespace {

// Lets handler code answer a request, stream a body or drive a taken connection without owning the
// session. The objects hold the session weakly, lock it for each call and post the work to its
// executor; the posted function holds a shared pointer, so the session lives until that work has
// run. Atomic flags settle which reply or ending counts when calls compete. A return value of true
// therefore means that work was queued, not that bytes reached the client.
class SessionExchange : public Exchange {
  public:
    SessionExchange(std::weak_ptr<SessionBase> session, std::weak_ptr<ServerCore> core,
                    std::uint64_t sequence, HttpRequest request)
        : session_(std::move(session)),
          core_(std::move(core)),
          sequence_(sequence),
          request_(std::move(request)) {}

    // A handler that drops the exchange without replying still produces a reply, marked
    // unanswered. After an earlier reply, Send refuses this one, so destruction changes nothing.
    ~SessionExchange() override {
        Reply reply;
        reply.unanswered = true;
        Send(std::move(reply));
    }

    const HttpRequest& Request() const override { return request_; }

    void Respond(HttpResponse response) override {
        Reply reply;
        reply.response = std::move(response);
        Send(std::move(reply));
    }

    void RespondAfter(std::chrono::milliseconds delay, HttpResponse response) override {
        Reply reply;
        reply.response = std::move(response);
        reply.delay = delay;
        Send(std::move(reply));
    }

    void TakeOver(TakeOverHandler takeOver) override {
        Reply reply;
        reply.kind = Reply::Kind::TakeOver;
        reply.takeOver = std::move(takeOver);
        Send(std::move(reply));
    }

    std::shared_ptr<ResponseStream> OpenStream(HttpResponse head) override {
        auto stream = std::make_shared<StreamState>(session_);
        Reply reply;
        reply.kind = Reply::Kind::Stream;
        reply.response = std::move(head);
        reply.stream = stream;
        // The caller gets a non-null stream even when the reply is refused; it is marked closed
        // because this reply never reaches a session.
        if (!Send(std::move(reply))) {
            stream->MarkClosed();
        }
        return stream;
    }

    void After(std::chrono::milliseconds delay, std::function<void()> action) override {
        // The action is tied to the core, not to this exchange or its session, and is dropped if
        // the core has gone.
        if (const std::shared_ptr<ServerCore> core = core_.lock()) {
            core->After(delay, std::move(action));
        }
    }

    bool ClientConnected() const override {
        // Asked directly on the calling thread, not posted, since the caller needs the answer at
        // once.
        const std::shared_ptr<SessionBase> session = session_.lock();
        return session && session->ClientConnected();
    }

  private:
    // The first reply wins; false when this one came too late or the
    // connection has gone.
    bool Send(Reply reply) {
        // The atomic swap lets just one of several racing replies through. It comes before the
        // session lookup, so a reply to a session that has gone also uses up the single chance.
        if (replied_.exchange(true)) {
            return false;
        }
        const std::shared_ptr<SessionBase> session = session_.lock();
        if (!session) {
            return false;
        }
        boost::asio::post(session->Executor(),
                          [session, sequence = sequence_, reply = std::move(reply)]() mutable {
                              session->Deliver(sequence, std::move(reply));
                          });
        return true;
    }

    const std::weak_ptr<SessionBase> session_;
    const std::weak_ptr<ServerCore> core_;
    // Handed back with the reply, so that the session can tell which request it belongs to.
    const std::uint64_t sequence_;
    const HttpRequest request_;
    std::atomic<bool> replied_{false};
};

}  // namespace

bool StreamState::Write(std::string bytes) {
    if (!open_) {
        return false;
    }
    const std::shared_ptr<SessionBase> session = session_.lock();
    if (!session) {
        // Remembers the loss, so later writes return at the first check.
        open_ = false;
        return false;
    }
    boost::asio::post(session->Executor(), [session, bytes = std::move(bytes)]() mutable {
        session->StreamWrite(std::move(bytes));
    });
    return true;
}

void StreamState::Close() {
    // Only the first call posts StreamClose. It is queued behind writes the same thread made
    // earlier, so those are handled first.
    if (!open_.exchange(false)) {
        return;
    }
    if (const std::shared_ptr<SessionBase> session = session_.lock()) {
        boost::asio::post(session->Executor(), [session] { session->StreamClose(); });
    }
}

// The action runs later and perhaps on another thread, so it must own whatever it captures; only
// the session reference is supplied when it runs. With no session left, it is discarded.
template <class Action>
void TakenConnectionState::OnStrand(Action action) {
    if (const std::shared_ptr<SessionBase> session = session_.lock()) {
        boost::asio::post(session->Executor(),
                          [session, action = std::move(action)]() mutable { action(*session); });
    }
}

TakenConnectionState::~TakenConnectionState() {
    // Letting the object go without ending the connection closes it.
    if (!ended_) {
        OnStrand([](SessionBase& session) { session.TakenClose(); });
    }
}

// Does not look at the ended flag, so an outcome can still be logged after Close, Abort or Hold
// while the session lives.
void TakenConnectionState::Log(int status, std::string outcome) {
    OnStrand([status, outcome = std::move(outcome)](SessionBase& session) mutable {
        session.TakenLog(status, std::move(outcome));
    });
}

// If the session has already gone, `written` is destroyed without being called, so callers must
// not rely on it for cleanup.
void TakenConnectionState::WriteHead(HttpResponse response, std::function<void()> written) {
    OnStrand([response = std::move(response),
              written = std::move(written)](SessionBase& session) mutable {
        session.TakenWriteHead(std::move(response), std::move(written));
    });
}

void TakenConnectionState::Close() {
    // Close, Abort and Hold share this flag and the first one wins: Abort after Close does
    // nothing.
    if (!ended_.exchange(true)) {
        OnStrand([](SessionBase& session) { session.TakenClose(); });
    }
}

void TakenConnectionState::Abort() {
    if (!ended_.exchange(true)) {
        OnStrand([](SessionBase& session) { session.TakenAbort(); });
    }
}

void TakenConnectionState::Hold() {
    // Setting the flag here also stops the destructor from posting TakenClose, so a held
    // connection is not closed when this object goes.
    if (!ended_.exchange(true)) {
        OnStrand([](SessionBase& session) { session.TakenHold(); });
    }
}

std::shared_ptr<Exchange> MakeExchange(std::weak_ptr<SessionBase> session,
                                       std::weak_ptr<ServerCore> core, std::uint64_t sequence,
                                       HttpRequest request) {
    return std::make_shared<SessionExchange>(std::move(session), std::move(core), sequence,
                                             std::move(request));
}

}  // namespace kalvex::server
