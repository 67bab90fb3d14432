// Parsing requests from a byte stream, and the request log of the peers.
#include "http_read.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kalvex::test {
namespace {

// The cast comes first because std::tolower is undefined for negative values, which a plain char
// above 127 may have.
char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Sizes are compared first, since std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// Finds the word anywhere in the text, so "gzip, chunked" counts as chunked.
bool ContainsNoCase(std::string_view text, std::string_view word) {
    auto match = [](char x, char y) { return Lower(x) == Lower(y); };
    return std::search(text.begin(), text.end(), word.begin(), word.end(), match) != text.end();
}

std::string Trim(std::string_view text) {
    const char* blank = " \t";
    auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) {
        return "";
    }
    return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}

// A non-negative number in `base` that fills `text` entirely (chunk sizes may carry
// ";extensions", which the caller cuts off).
bool ParseSize(std::string_view text, int base, std::size_t& value) {
    // Fifteen digits stay below 16^15 = 2^60, so the sum cannot overflow a 64-bit size_t.
    if (text.empty() || text.size() > 15) {
        return false;
    }
    value = 0;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // A character that is no digit gets the value `base` and is refused below, as is "f" (15)
        // in base 10. In base 16, "1a" gives 1 * 16 + 10 = 26.
        int digit = std::isdigit(u) ? c - '0' : std::isxdigit(u) ? Lower(c) - 'a' + 10 : base;
        if (digit >= base) {
            return false;
        }
        value = value * static_cast<std::size_t>(base) + static_cast<std::size_t>(digit);
    }
    return true;
}

// Chunks are appended to the body one after another: "5;x=1", "hello", "0" and an empty line give
// "hello".
bool ReadChunked(detail::Reader& reader, std::string& body) {
    for (;;) {
        std::string line;
        std::size_t size = 0;
        if (!reader.ReadUntil("\r\n", line) ||
            !ParseSize(Trim(line.substr(0, line.find(';'))), 16, size)) {
            return false;
        }
        // The last chunk has no data and no CRLF of its own; what follows it are the trailers.
        if (size == 0) {
            break;
        }
        std::string crlf;
        // The two bytes after the data must be CRLF, which catches a size that does not fit the
        // data.
        if (!reader.ReadExactly(size, body) || !reader.ReadExactly(2, crlf) || crlf != "\r\n") {
            return false;
        }
    }
    for (std::string trailer;;) {  // trailers, up to the empty line
        if (!reader.ReadUntil("\r\n", trailer)) {
            return false;
        }
        if (trailer.empty()) {
            return true;
        }
    }
}

}  // namespace

// The first match wins when a name is repeated. A missing header and an empty one both give "",
// and HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&name](const auto& header) { return EqualsNoCase(header.first, name); });
}

namespace detail {

bool Reader::ReadUntil(std::string_view delim, std::string& out, std::size_t limit) {
    std::size_t searched = 0;
    for (;;) {
        auto at = buffer_.find(delim, searched);
        if (at != std::string::npos) {
            out.assign(buffer_, 0, at);
            buffer_.erase(0, at + delim.size());
            return true;
        }
        if (buffer_.size() > limit + delim.size()) {
            return false;
        }
        // Skips what has been searched, but steps back far enough for a delimiter split between
        // two fills. With 10 bytes buffered and a 4-byte delimiter the next search starts at 7,
        // where a "\r\n\r" may be waiting for its last byte.
        searched = buffer_.size() >= delim.size() ? buffer_.size() - delim.size() + 1 : 0;
        if (!fill_(buffer_)) {
            return false;
        }
    }
}

// On failure `out` is untouched and the bytes read so far stay buffered. With n = 0 it succeeds
// without reading.
bool Reader::ReadExactly(std::size_t n, std::string& out) {
    while (buffer_.size() < n) {
        if (!fill_(buffer_)) {
            return false;
        }
    }
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
}

std::string Reader::TakeBuffered() {
    // Leaves the buffer empty for certain. The proxy uses this to pass on bytes that came right
    // behind the CONNECT head.
    return std::exchange(buffer_, {});
}

bool ReadHead(Reader& reader, RecordedRequest& request) {
    std::string head;
    if (!reader.ReadUntil("\r\n\r\n", head)) {
        return false;
    }
    std::string_view rest = head;
    auto lineEnd = rest.find("\r\n");
    request.requestLine = std::string(rest.substr(0, lineEnd));
    // ReadUntil has removed the final CRLFCRLF, so the last line has no line end and the npos case
    // takes the rest.
    rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 2);
    while (!rest.empty()) {
        lineEnd = rest.find("\r\n");
        std::string_view line = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 2);
        // Split at the first colon, so a value such as "localhost:443" keeps its own.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return !request.requestLine.empty();
}

bool ExpectsContinue(const RecordedRequest& request) {
    return EqualsNoCase(request.Header("Expect"), "100-continue");
}

bool ReadBody(Reader& reader, RecordedRequest& request) {
    // Checked before Content-Length, so a request with both headers is read as chunked.
    if (ContainsNoCase(request.Header("Transfer-Encoding"), "chunked")) {
        return ReadChunked(reader, request.body);
    }
    // Neither header means no body. Reading on would wait for bytes from a client that is itself
    // waiting for the reply.
    if (!request.HasHeader("Content-Length")) {
        return true;
    }
    std::size_t length = 0;
    return ParseSize(request.Header("Content-Length"), 10, length) &&
           reader.ReadExactly(length, request.body);
}

void RequestLog::Add(RecordedRequest request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<RecordedRequest> RequestLog::Snapshot() const {
    // The copy is made under the lock, so the caller can go through it while connection threads
    // keep adding.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

}  // namespace detail
}  // namespace kalvex::test
