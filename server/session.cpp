// One connection served: the session's request/response cycle (reading,
// the replies in request order, a stream, a connection taken over, closing)
// over a plain or a TLS stream.
#include "session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <stdexcept>

#include "streams.h"
#include "text.h"

namespace kalvex::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

using Milliseconds = std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 16 * 1024;
// After the last answer, what the client still sends is read and thrown
// away for a moment, so that closing does not reset the connection before
// the client has read the answer.
constexpr std::size_t kDrainBytes = 256 * 1024;
constexpr Milliseconds kCloseWait{1000};
// The bytes of an open stream that the client has not taken yet.
constexpr std::size_t kMaxStreamBacklog = 4 * 1024 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The method as the log shows it: a standard one, or "-" for anything else,
// which might be text the client chose.
std::string LoggedMethod(std::string_view method) {
    for (const char* known :
         {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE"}) {
        if (method == known) {
            return known;
        }
    }
    return "-";
}

// Whether a Content-Encoding or Transfer-Encoding field asks for anything
// that would have to be decoded.
bool NeedsDecoding(const http::fields& fields) {
    for (const auto& field : fields) {
        if (field.name() == http::field::content_encoding) {
            const std::string value = AsciiLower(TrimBlanks(field.value()));
            if (!value.empty() && value != "identity") {
                return true;
            }
        }
        if (field.name() == http::field::transfer_encoding &&
            AsciiLower(TrimBlanks(field.value())) != "chunked") {
            return true;
        }
    }
    return false;
}

unsigned ValidStatus(int status) {
    return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500U;
}

template <class Message>
void SetHead(Message& message, const HttpResponse& response, unsigned version) {
    message.version(version);
    message.result(ValidStatus(response.status));
    if (!response.contentType.empty()) {
        message.set(http::field::content_type, response.contentType);
    }
    for (const auto& [name, value] : response.headers) {
        message.set(name, value);
    }
}

template <class Stream>
class Session final : public SessionBase {
    static constexpr bool kTls = kIsTls<Stream>;

  public:
    template <class... TlsContext>
    Session(tcp::socket socket, const Router& router, ServerCore& core,
            std::weak_ptr<ServerCore> coreHandle, TlsContext&... tls)
        : stream_(std::move(socket), tls...),
          router_(router),
          core_(core),
          coreHandle_(std::move(coreHandle)),
          limits_(core.Limits()),
          buffer_(limits_.maxHeadBytes + kReadChunk),
          readTimer_(stream_.get_executor()),
          writeTimer_(stream_.get_executor()),
          stopTimer_(stream_.get_executor()) {
        error_code error;
        const auto local = SocketOf(stream_).local_endpoint(error);
        port_ = error ? 0 : local.port();
    }

    ~Session() override { core_.Unregister(this); }

    net::any_io_executor Executor() override { return stream_.get_executor(); }

    void Start() {
        // The session holds itself until it closes, so that a reply made
        // later is carried out whether or not a read or write is pending;
        // the deadlines, the stop and the exchange's answer when released
        // see to it that it closes.
        self_ = Self();
        if constexpr (kTls) {
            handshaking_ = true;
            readPending_ = true;
            ArmRead(limits_.handshake);
            AsyncTlsHandshake(stream_,
                              [self = Self()](error_code error) { self->OnHandshake(error); });
        } else {
            ReadNext();
        }
    }

    void Deliver(std::uint64_t sequence, Reply reply) override {
        Slot* slot = Find(sequence);
        if (closed_ || slot == nullptr || slot->reply) {
            if (reply.stream) {
                reply.stream->MarkClosed();
            }
            return;
        }
        if (reply.unanswered) {
            reply.response = Refusal(500, "no answer", "unanswered");
            reply.response.logOutcome = "failed reason=unanswered";
        }
        if (reply.kind == Reply::Kind::Respond && reply.delay.count() > 0 && !stopping_) {
            slot->hold = std::make_unique<net::steady_timer>(stream_.get_executor(), reply.delay);
            slot->hold->async_wait([self = Self(), sequence](error_code error) {
                if (!error) {
                    self->Release(sequence);
                }
            });
        }
        slot->reply = std::move(reply);
        Pump();
    }

    void StreamWrite(std::string bytes) override {
        if (closing_) {
            return;
        }
        streamBacklog_ += bytes.size();
        if (streamBacklog_ > kMaxStreamBacklog) {
            ForceClose();
            return;
        }
        streamBytes_.push_back(std::move(bytes));
        Pump();
    }

    void StreamClose() override {
        streamClosing_ = true;
        Pump();
    }

    void Shutdown() override {
        if (closed_) {
            return;
        }
        stopping_ = true;
        keepReading_ = false;
        stopTimer_.expires_after(limits_.stopGrace);
        stopTimer_.async_wait([self = Self()](error_code error) {
            if (!error) {
                self->ForceClose();
            }
        });
        if (handshaking_) {
            ForceClose();
            return;
        }
        for (Slot& slot : slots_) {
            slot.hold.reset();
        }
        Pump();
    }

    void CloseNow() override { ForceClose(); }

  private:
    // One request, from its reading to the end of its reply.
    struct Slot {
        std::uint64_t sequence = 0;
        std::string method;  // as the log shows it
        std::string route;   // as the log shows it
        unsigned version = 11;
        bool keepAlive = false;
        bool headOnly = false;  // a HEAD request: the answer has no body
        std::optional<Reply> reply;
        std::unique_ptr<net::steady_timer> hold;  // set while a RespondAfter waits
        bool byServer = false;                    // answered without a handler
    };

    std::shared_ptr<Session> Self() {
        return std::static_pointer_cast<Session>(shared_from_this());
    }

    Slot* Find(std::uint64_t sequence) {
        if (slots_.empty() || sequence < slots_.front().sequence) {
            return nullptr;
        }
        const std::uint64_t index = sequence - slots_.front().sequence;
        return index < slots_.size() ? &slots_[index] : nullptr;
    }

    void Release(std::uint64_t sequence) {
        if (Slot* slot = Find(sequence)) {
            slot->hold.reset();
            Pump();
        }
    }

    // The server's own answer, worded as the listener's router words errors.
    HttpResponse Refusal(int status, const char* text, const char* reason) const {
        HttpResponse response = router_.Error(status, text);
        response.logOutcome = std::string("refused reason=") + reason;
        return response;
    }

    void Log(const Slot& slot, int status, const std::string& outcome) const {
        core_.Log({slot.method, slot.route, status, outcome.empty() ? "-" : outcome, port_,
                   slot.byServer});
    }

    // --- deadlines ---------------------------------------------------------

    void ArmRead(Milliseconds limit) { Arm(readTimer_, ++readGeneration_, limit, true); }
    void CancelRead() {
        ++readGeneration_;
        readTimer_.cancel();
    }
    void ArmWrite(Milliseconds limit) { Arm(writeTimer_, ++writeGeneration_, limit, false); }
    void CancelWrite() {
        ++writeGeneration_;
        writeTimer_.cancel();
    }

    // Past the deadline the connection is closed at once.
    void Arm(net::steady_timer& timer, std::uint64_t generation, Milliseconds limit, bool read) {
        timer.expires_after(limit);
        timer.async_wait([self = Self(), generation, read](error_code error) {
            const std::uint64_t current = read ? self->readGeneration_ : self->writeGeneration_;
            if (!error && generation == current) {
                self->ForceClose();
            }
        });
    }

    // While the connection waits for the first byte of a request, the idle
    // limit runs only when no answer is outstanding.
    void ArmIdleIfWaiting() {
        if (!waitingFirstByte_) {
            return;
        }
        if (slots_.empty()) {
            ArmRead(limits_.idle);
        } else {
            CancelRead();
        }
    }

    // --- reading -----------------------------------------------------------

    void OnHandshake(error_code error) {
        readPending_ = false;
        handshaking_ = false;
        CancelRead();
        if (closed_) {
            return;
        }
        if (error || closing_) {
            ForceClose();
            return;
        }
        established_ = true;
        ReadNext();
    }

    // Whether a read that just ended should go on; handles a close begun meanwhile.
    bool ReadEnded() {
        readPending_ = false;
        CancelRead();
        if (closed_) {
            return false;
        }
        if (closing_) {
            FinishClose();
            return false;
        }
        return true;
    }

    void ReadNext() {
        if (closing_ || !keepReading_) {
            return;
        }
        if (slots_.size() >= limits_.maxPipelined) {
            readerPaused_ = true;
            return;
        }
        if (buffer_.size() > 0) {
            ReadHead();
            return;
        }
        waitingFirstByte_ = true;
        ArmIdleIfWaiting();
        readPending_ = true;
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = Self()](error_code error, std::size_t count) {
                                    self->waitingFirstByte_ = false;
                                    if (!self->ReadEnded()) {
                                        return;
                                    }
                                    if (error) {
                                        self->OnReadError(error);
                                        return;
                                    }
                                    self->buffer_.commit(count);
                                    self->ReadHead();
                                });
    }

    void ResumeReader() {
        if (readerPaused_) {
            readerPaused_ = false;
            ReadNext();
        }
    }

    void ReadHead() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeadBytes));
        parser_->body_limit(limits_.maxBodyBytes);
        readPending_ = true;
        ArmRead(limits_.head);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = Self()](error_code error, std::size_t bytes) {
                                    if (self->ReadEnded()) {
                                        self->OnHead(error, bytes);
                                    }
                                });
    }

    void OnHead(error_code error, std::size_t bytes) {
        // The parser holds the request line and the fields to the limit
        // each; the head as a whole is held to it here.
        if (!error && bytes > limits_.maxHeadBytes) {
            error = http::error::header_limit;
        }
        if (error) {
            OnReadError(error);
            return;
        }
        if (NeedsDecoding(parser_->get())) {
            Refuse(415, "encoded bodies are not accepted", "content-encoding");
            return;
        }
        if (parser_->is_done()) {
            OnRequest();
            return;
        }
        const auto expect = parser_->get().find(http::field::expect);
        if (expect != parser_->get().end() &&
            AsciiLower(TrimBlanks(expect->value())) == "100-continue") {
            SendContinue();
        }
        readPending_ = true;
        ArmRead(limits_.body);
        http::async_read(stream_, buffer_, *parser_,
                         [self = Self()](error_code bodyError, std::size_t) {
                             if (!self->ReadEnded()) {
                                 return;
                             }
                             if (bodyError) {
                                 self->OnReadError(bodyError);
                             } else {
                                 self->OnRequest();
                             }
                         });
    }

    void OnReadError(error_code error) {
        if (error == http::error::header_limit) {
            Refuse(431, "request head too large", "head-too-large");
        } else if (error == http::error::body_limit) {
            Refuse(413, "request body too large", "body-too-large");
        } else if (error == http::error::end_of_stream || error == http::error::partial_message ||
                   error == net::error::eof || error == net::ssl::error::stream_truncated) {
            ClientClosed();
        } else if (error.category() == http::make_error_code(http::error::bad_target).category()) {
            Refuse(400, "malformed request", "bad-request");
        } else {
            ForceClose();
        }
    }

    // The client has closed its side: what it asked for is still answered,
    // then the connection closes. A stream sends what it holds and ends; a
    // held connection ends at once.
    void ClientClosed() {
        clientConnected_ = false;
        keepReading_ = false;
        if ((slots_.empty() && !streaming_) || held_) {
            ForceClose();
            return;
        }
        closeWhenAnswered_ = true;
        if (streaming_) {
            EndStreamAfterBacklog();
        }
        Pump();
    }

    void EndStreamAfterBacklog() {
        streamClosing_ = true;
        if (streamState_) {
            streamState_->MarkClosed();
        }
    }

    // Answers the request being read with `status` and stops reading.
    void Refuse(int status, const char* text, const char* reason) {
        Slot slot;
        slot.sequence = nextSequence_++;
        slot.method = "-";
        slot.route = "-";
        if (parser_) {  // what the head has given so far
            const auto& head = parser_->get();
            slot.method = LoggedMethod(head.method_string());
            const std::string_view target = head.target();
            const Router::Match match =
                router_.Find(head.method_string(), target.substr(0, target.find('?')));
            slot.route = match.name.empty() ? "-" : match.name;
            slot.version = head.version();
        }
        Reply reply;
        reply.response = Refusal(status, text, reason);
        slot.reply = std::move(reply);
        slot.byServer = true;
        slots_.push_back(std::move(slot));
        parser_.reset();
        keepReading_ = false;
        Pump();
    }

    static HttpRequest ToRequest(http::request<http::string_body>& message) {
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        const std::size_t question = request.target.find('?');
        request.path = request.target.substr(0, question);
        request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
        for (const auto& field : message) {
            request.headers.emplace_back(AsciiLower(field.name_string()),
                                         std::string(field.value()));
        }
        request.body = std::move(message.body());
        return request;
    }

    void OnRequest() {
        http::request<http::string_body> message = parser_->release();
        parser_.reset();
        HttpRequest request = ToRequest(message);
        const Router::Match match = router_.Find(request.method, request.path);

        Slot slot;
        slot.sequence = nextSequence_++;
        slot.method = LoggedMethod(request.method);
        slot.route = match.name.empty() ? "-" : match.name;
        slot.version = message.version();
        slot.keepAlive = message.keep_alive();
        slot.headOnly = message.method() == http::verb::head;
        if (!match.handler) {
            Reply reply;
            if (match.status == 405) {
                reply.response = Refusal(405, "method not allowed", "method");
                reply.response.headers.emplace_back("Allow", match.allow);
            } else {
                reply.response = Refusal(404, "not found", "no-route");
            }
            slot.reply = std::move(reply);
            slot.byServer = true;
        }
        request.pathParameters = match.parameters;
        const std::uint64_t sequence = slot.sequence;
        slots_.push_back(std::move(slot));
        if (!message.keep_alive()) {
            keepReading_ = false;
        }
        if (match.handler) {
            std::shared_ptr<Exchange> exchange =
                MakeExchange(weak_from_this(), coreHandle_, sequence, std::move(request));
            try {
                (*match.handler)(exchange);
            } catch (const std::exception&) {
                exchange->Respond(Refusal(500, "handler failed", "handler-failed"));
            }
        }
        Pump();
        ReadNext();
    }

    // --- writing -----------------------------------------------------------

    void SendContinue() {
        if (!slots_.empty() || writing_) {
            return;  // the client sends the body after its own wait anyway
        }
        writing_ = true;
        ArmWrite(limits_.write);
        net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = Self()](error_code error, std::size_t) {
                             if (self->WriteEnded(error)) {
                                 self->Pump();
                             }
                         });
    }

    // Carries out the reply at the front of the queue when it is ready.
    void Pump() {
        if (closing_ || writing_) {
            return;
        }
        if (streaming_) {
            WriteStreamBytes();
            return;
        }
        if (taken_) {
            if (stopping_) {
                BeginClose();
            }
            return;
        }
        if (slots_.empty() || !slots_.front().reply || slots_.front().hold) {
            if (stopping_ || (closeWhenAnswered_ && slots_.empty())) {
                BeginClose();
            } else {
                ArmIdleIfWaiting();
            }
            return;
        }
        Slot& slot = slots_.front();
        switch (slot.reply->kind) {
            case Reply::Kind::Respond:
                WriteResponse(slot);
                break;
            case Reply::Kind::Stream:
                WriteStreamHead(slot);
                break;
            case Reply::Kind::TakeOver:
                taken_ = true;
                slot.reply->takeOver(std::make_shared<TakenConnectionState>(weak_from_this()));
                break;
        }
    }

    void WriteResponse(Slot& slot) {
        const HttpResponse& response = slot.reply->response;
        auto message = std::make_shared<http::response<http::string_body>>();
        SetHead(*message, response, slot.version);
        message->body() = response.body;
        message->keep_alive(slot.keepAlive && !stopping_);
        message->prepare_payload();
        if (slot.headOnly) {
            message->body().clear();
        }
        writing_ = true;
        ArmWrite(limits_.write);
        http::async_write(stream_, *message,
                          [self = Self(), message](error_code error, std::size_t) {
                              self->OnResponseWritten(error);
                          });
    }

    // Whether the connection goes on after a write that just ended.
    bool WriteEnded(error_code error) {
        writing_ = false;
        CancelWrite();
        if (closed_) {
            return false;
        }
        if (error) {
            ForceClose();
            return false;
        }
        return true;
    }

    void LogFront() const {
        const Slot& slot = slots_.front();
        Log(slot, static_cast<int>(ValidStatus(slot.reply->response.status)),
            slot.reply->response.logOutcome);
    }

    void OnResponseWritten(error_code error) {
        if (!WriteEnded(error)) {
            return;
        }
        LogFront();
        const Slot& slot = slots_.front();
        const bool keepAlive = slot.keepAlive && !stopping_;
        slots_.pop_front();
        if (!keepAlive) {
            slots_.clear();
            keepReading_ = false;
            BeginClose();
            return;
        }
        ResumeReader();
        Pump();
    }

    // Writes `head` alone, then calls `written` unless the write failed.
    template <class Written>
    void WriteHeadOnly(std::shared_ptr<http::response<http::empty_body>> head, Written written) {
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        writing_ = true;
        ArmWrite(limits_.write);
        http::async_write_header(stream_, *serializer,
                                 [self = Self(), head, serializer, written = std::move(written)](
                                     error_code error, std::size_t) mutable {
                                     if (self->WriteEnded(error)) {
                                         written();
                                     }
                                 });
    }

    // The head of a stream: its body is delimited by the connection's close.
    void WriteStreamHead(Slot& slot) {
        auto head = std::make_shared<http::response<http::empty_body>>();
        SetHead(*head, slot.reply->response, slot.version);
        head->keep_alive(false);
        streamState_ = slot.reply->stream;
        WriteHeadOnly(std::move(head), [this] { OnStreamHeadWritten(); });
    }

    void OnStreamHeadWritten() {
        LogFront();
        streaming_ = true;
        if (closeWhenAnswered_) {
            EndStreamAfterBacklog();
        }
        Pump();
    }

    // --- a connection taken over by its handler ----------------------------

    void TakenLog(int status, std::string outcome) override {
        if (!taken_ || takenLogged_ || closed_ || slots_.empty()) {
            return;
        }
        takenLogged_ = true;
        Log(slots_.front(), status == 0 ? 0 : static_cast<int>(ValidStatus(status)), outcome);
    }

    // The head of an answer with the Content-Length of its body.
    void TakenWriteHead(HttpResponse response, std::function<void()> written) override {
        if (!taken_ || closing_ || writing_ || slots_.empty()) {
            return;
        }
        const Slot& slot = slots_.front();
        auto head = std::make_shared<http::response<http::empty_body>>();
        SetHead(*head, response, slot.version);
        head->content_length(response.body.size());
        head->keep_alive(slot.keepAlive);
        WriteHeadOnly(std::move(head), std::move(written));
    }

    void TakenClose() override {
        if (!taken_ || closing_) {
            return;
        }
        slots_.clear();
        BeginClose();
    }

    void TakenAbort() override {
        if (taken_ && !closed_) {
            ResetNow();
        }
    }

    void TakenHold() override {
        if (!taken_ || closing_) {
            return;
        }
        held_ = true;
        if (closeWhenAnswered_) {
            ForceClose();
            return;
        }
        ArmWrite(limits_.idle);
        Pump();
    }

    void WriteStreamBytes() {
        if (streamBytes_.empty()) {
            if (streamClosing_ || stopping_) {
                BeginClose();
            }
            return;
        }
        auto bytes = std::make_shared<std::string>(std::move(streamBytes_.front()));
        streamBytes_.pop_front();
        streamBacklog_ -= bytes->size();
        writing_ = true;
        ArmWrite(limits_.write);
        net::async_write(stream_, net::buffer(*bytes),
                         [self = Self(), bytes](error_code error, std::size_t) {
                             if (self->WriteEnded(error)) {
                                 self->Pump();
                             }
                         });
    }

    // --- closing -----------------------------------------------------------

    // An orderly close: TLS close_notify, TCP FIN, then what the client
    // still sends is drained for a moment. Bounded by kCloseWait.
    void BeginClose() {
        if (closing_) {
            return;
        }
        closing_ = true;
        keepReading_ = false;
        MarkStreamClosed();
        ArmWrite(kCloseWait);
        if (readPending_) {
            // The read ends with operation_aborted and finishes the close.
            error_code ignored;
            SocketOf(stream_).cancel(ignored);
            return;
        }
        FinishClose();
    }

    void FinishClose() {
        if constexpr (kTls) {
            if (established_) {
                AsyncTlsClose(stream_, [self = Self()](error_code) { self->Linger(); });
                return;
            }
        }
        Linger();
    }

    void Linger() {
        if (closed_) {
            return;
        }
        error_code ignored;
        tcp::socket& socket = SocketOf(stream_);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        Drain();
    }

    void Drain() {
        tcp::socket& socket = SocketOf(stream_);
        socket.async_read_some(net::buffer(drain_),
                               [self = Self()](error_code error, std::size_t count) {
                                   self->drained_ += count;
                                   if (error || self->drained_ > kDrainBytes) {
                                       self->ForceClose();
                                   } else {
                                       self->Drain();
                                   }
                               });
    }

    // Closing with a zero linger time sends a TCP reset (and no FIN first).
    void ResetNow() {
        error_code ignored;
        SocketOf(stream_).set_option(net::socket_base::linger(true, 0), ignored);
        ForceClose(false);
    }

    void MarkStreamClosed() {
        if (streamState_) {
            streamState_->MarkClosed();
        }
        for (Slot& slot : slots_) {
            if (slot.reply && slot.reply->stream) {
                slot.reply->stream->MarkClosed();
            }
        }
    }

    void ForceClose(bool finish = true) {
        if (closed_) {
            return;
        }
        closed_ = true;
        closing_ = true;
        keepReading_ = false;
        clientConnected_ = false;
        MarkStreamClosed();
        CancelRead();
        CancelWrite();
        stopTimer_.cancel();
        slots_.clear();
        streamBytes_.clear();
        error_code ignored;
        tcp::socket& socket = SocketOf(stream_);
        if (finish) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        socket.close(ignored);
        // Whoever called holds the session too (a handler, a post, the
        // server's list), so this is never the last reference.
        self_.reset();
    }

    std::shared_ptr<Session> self_;  // from Start() until the close
    int port_ = 0;                   // the listener's
    Stream stream_;
    const Router& router_;
    ServerCore& core_;
    const std::weak_ptr<ServerCore> coreHandle_;
    const ServerLimits& limits_;

    // What is read but not parsed yet: a head, a chunk's size line or the
    // trailer, and what came with them. The head has its own limit; a chunk
    // line or a trailer that does not fit is malformed (400), so that no line
    // of a body can grow without bound, and no trailer field reaches the
    // 64 KiB at which the parser's fields throw.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::deque<Slot> slots_;
    std::uint64_t nextSequence_ = 0;

    net::steady_timer readTimer_;
    net::steady_timer writeTimer_;
    net::steady_timer stopTimer_;
    std::uint64_t readGeneration_ = 0;
    std::uint64_t writeGeneration_ = 0;

    std::shared_ptr<StreamState> streamState_;
    std::deque<std::string> streamBytes_;
    std::size_t streamBacklog_ = 0;

    std::array<char, 4096> drain_{};
    std::size_t drained_ = 0;

    bool handshaking_ = false;
    bool established_ = false;
    bool readPending_ = false;
    bool waitingFirstByte_ = false;
    bool readerPaused_ = false;
    bool keepReading_ = true;
    bool writing_ = false;
    bool taken_ = false;  // by its handler (TakenConnection)
    bool takenLogged_ = false;
    bool held_ = false;  // TakenConnection::Hold
    bool streaming_ = false;
    bool streamClosing_ = false;
    bool closeWhenAnswered_ = false;
    bool stopping_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

template <class Stream, class... TlsContext>
void Launch(tcp::socket socket, const Router& router, ServerCore& core,
            std::weak_ptr<ServerCore> coreHandle, TlsContext&... tls) {
    auto session = std::make_shared<Session<Stream>>(std::move(socket), router, core,
                                                     std::move(coreHandle), tls...);
    if (!core.Register(session)) {
        return;  // closed at once: too many connections, or stopping
    }
    net::post(session->Executor(), [session] { session->Start(); });
}

}  // namespace

void StartSession(tcp::socket socket, net::ssl::context* tls, const Router& router,
                  ServerCore& core, std::weak_ptr<ServerCore> coreHandle) {
    if (tls != nullptr) {
        Launch<TlsStream>(std::move(socket), router, core, std::move(coreHandle), *tls);
    } else {
        Launch<PlainStream>(std::move(socket), router, core, std::move(coreHandle));
    }
}

}  // namespace kalvex::server
