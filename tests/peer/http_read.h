// Reading HTTP/1.1 requests from a byte stream, and the thread-safe log the peers keep of them.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls_peer.h"

namespace kalvex::test::detail {

// A buffer over a byte source. `fill` appends at least one byte to its argument, or returns
// false at end of stream, on error or on stop.
class Reader {
  public:
    using Fill = std::function<bool(std::string&)>;
    explicit Reader(Fill fill) : fill_(std::move(fill)) {}

    // `out` becomes the bytes before the next `delim`, which is consumed too. False when the
    // source ends first or more than `limit` bytes come without it.
    bool ReadUntil(std::string_view delim, std::string& out, std::size_t limit = 64 * 1024);
    // Appends the next `n` bytes to `out`.
    bool ReadExactly(std::size_t n, std::string& out);
    // Hands over whatever is buffered and not yet read.
    std::string TakeBuffered();

  private:
    Fill fill_;
    std::string buffer_;
};

// Reads a request head up to CRLFCRLF: the request line and the headers in order, names as
// sent, names and values trimmed. False on a short or malformed head.
bool ReadHead(Reader& reader, RecordedRequest& request);
// True when the head asks for "100 Continue" before its body.
bool ExpectsContinue(const RecordedRequest& request);
// Reads the body the head announces: Content-Length bytes, or chunked (decoded, trailers
// dropped), or none.
bool ReadBody(Reader& reader, RecordedRequest& request);

// Requests in arrival order, shared by connection threads and the test thread.
class RequestLog {
  public:
    void Add(RecordedRequest request);
    std::vector<RecordedRequest> Snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace kalvex::test::detail
