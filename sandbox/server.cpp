#include "server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <stdexcept>

#include "request_log.h"

namespace kalvex::sandbox {
namespace {

// Enough workers for many clients holding keep-alive connections and a few
// answers held back on purpose.
constexpr std::size_t kWorkerThreads = 32;
// Request bodies are small documents; anything larger is refused (413).
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// The outcome of the request being handled on this worker thread, read by
// the logger, which httplib calls on the same thread once the answer is out.
thread_local std::string currentOutcome;

void LogRequest(const httplib::Request& request, const httplib::Response& response) {
    const std::string outcome = currentOutcome.empty() ? "-" : currentOutcome;
    currentOutcome.clear();
    const std::string line = RequestLogLine(std::chrono::system_clock::now(), request.method,
                                            request.path, response.status, outcome);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// SO_REUSEADDR only: a second sandbox on the same port must fail to bind
// rather than share the port with the first.
void SetSocketOptions(socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

SandboxServer::SandboxServer(Gateway& gateway, const TlsFiles& tls, bool logRequests)
    : gateway_(gateway),
      server_(std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str())) {
    if (!server_->is_valid()) {
        throw std::runtime_error("cannot use the certificate " + tls.certFile + " with key " +
                                 tls.keyFile);
    }
    SSL_CTX_set_min_proto_version(server_->ssl_context(), TLS1_2_VERSION);
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server_->set_socket_options(SetSocketOptions);
    // An answer goes out as several TLS records; without this, Nagle holds
    // back the later ones until the client's delayed ACK (about 40 ms).
    server_->set_tcp_nodelay(true);
    server_->set_payload_max_length(kMaxBodyBytes);
    Route(logRequests);
}

SandboxServer::~SandboxServer() = default;

void SandboxServer::Route(bool logRequests) {
    auto reply = [this](const Answer& answer, httplib::Response& response) {
        Hold(answer.delay);
        response.status = answer.httpStatus;
        response.set_content(answer.body, answer.contentType.c_str());
        currentOutcome = answer.outcome;
    };
    server_->Post("/apixml30/receiver",
                  [this, reply](const httplib::Request& request, httplib::Response& response) {
                      const std::string login = request.get_param_value("login");
                      const std::string password = request.get_param_value("password");
                      reply(gateway_.Send({login, password}, request.body), response);
                  });
    server_->Post("/apixml30/sender",
                  [this, reply](const httplib::Request& request, httplib::Response& response) {
                      const std::string login = request.get_param_value("login");
                      const std::string password = request.get_param_value("password");
                      const std::string act = request.get_param_value("act");
                      const std::string id = request.get_param_value("id");
                      reply(gateway_.DeliveryReport({login, password}, act, id), response);
                  });
    // The direct endpoint is reached below any path prefix.
    server_->Post(R"(.*/receiver\.asp)",
                  [this, reply](const httplib::Request& request, httplib::Response& response) {
                      reply(gateway_.DirectBatch(request.body), response);
                  });
    if (logRequests) {
        server_->set_logger(LogRequest);
    }
}

int SandboxServer::Listen(const std::string& address, int port) {
    const int bound = port == 0 ? server_->bind_to_any_port(address)
                                : (server_->bind_to_port(address, port) ? port : -1);
    if (bound < 0) {
        throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port));
    }
    return bound;
}

bool SandboxServer::Serve() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopRequested_) {
            serveEnded_ = true;
            return true;
        }
    }
    const bool served = server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(mutex_);
    serveEnded_ = true;
    changed_.notify_all();
    return served || stopRequested_;
}

void SandboxServer::Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopRequested_ = true;
    changed_.notify_all();
    // httplib ignores stop() until its accept loop runs; a stop that comes
    // between Listen() and that moment waits for it.
    while (!serveEnded_ && !server_->is_running()) {
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    if (!serveEnded_) {
        server_->stop();
    }
}

void SandboxServer::Hold(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, delay, [this] { return stopRequested_; });
}

}  // namespace kalvex::sandbox
