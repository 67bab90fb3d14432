// Communicator::HttpsPost: one POST over a fresh libcurl handle.

#include <cstring>
#include <string>

#include "communicator.h"
#include "result_codes.h"
#include "text_format.h"
#include "trust_store.h"

namespace kalvex {
namespace {

constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; Kalvex Sender; Windows)";

// Cipher suites up to TLS 1.2 that encrypt and authenticate the peer (TLS 1.3 has no
// others). Set by the library itself, as is the TLS 1.2 floor: the request carries the
// password, and a host's OpenSSL configuration may allow TLS 1.0 or NULL ciphers.
constexpr const char* kCipherList = "HIGH:!aNULL:!eNULL";

// Diagnostic texts, one per failed step; %i is libcurl's error number or the
// HTTP status.
constexpr const char* kNoClientText = "InternetOpen() failed. error=%i";
constexpr const char* kNoConnectionText = "InternetConnect() failed. error=%i";
constexpr const char* kNoRequestText = "HttpOpenRequest() failed. error=%i";
constexpr const char* kSendFailedText =
    "Odesl\xE1n\xED po\x9E"
    "adavku na HTTP server skon\xE8ilo s chybou %i.";
constexpr const char* kNoStatusText = "HttpQueryInfo() failed. chyba=%i";
constexpr const char* kReadFailedText = "\xC8ten\xED dat z HTTP serveru skon\xE8ilo s chybou %i.";
constexpr const char* kHttpErrorText = "Do\x9Alo k HTTP chyb\xEC %i.";

// What the header callback learns about the response head.
struct HeadState {
    long lastStatus = 0;    // status of the most recent status line
    bool complete = false;  // the blank line ending a final (non-1xx) head arrived
    char* buf = nullptr;    // emptied when the head completes: an empty body is ""
};

std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto* head = static_cast<HeadState*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        const std::size_t space = line.find(' ');
        head->lastStatus = 0;
        for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() &&
                                        i < space + 4 && line[i] >= '0' && line[i] <= '9';
             ++i) {
            head->lastStatus = head->lastStatus * 10 + (line[i] - '0');
        }
    } else if ((line == "\r\n" || line == "\n") && head->lastStatus >= 200) {
        head->complete = true;
        head->buf[0] = '\0';
    }
    return length;
}

// The response body, written straight into the caller's buffer.
struct BodySink {
    char* buf;
    std::size_t capacity;  // bytes of buf, the terminator included
    std::size_t count = 0;
    bool overflowed = false;  // the body did not fit and the transfer was ended
};

std::size_t OnBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t length = size * count;
    if (length > sink->capacity - 1 - sink->count) {
        sink->overflowed = true;
        return 0;  // too long for the buffer: libcurl ends the transfer with an error
    }
    std::memcpy(sink->buf + sink->count, data, length);
    sink->count += length;
    sink->buf[sink->count] = '\0';
    return length;
}

// A request target travels verbatim, so it may hold only the printable ASCII
// characters of a URL: no space, no control character, no byte above 0x7E,
// and no '#', which starts a fragment that a request target cannot carry.
bool IsSafeRequestTarget(const char* object) {
    for (const char* p = object; *p != '\0'; ++p) {
        if (*p <= ' ' || *p > '~' || *p == '#') {
            return false;
        }
    }
    return true;
}

// Splits `headers` at line ends into the list, after the headers libcurl
// would otherwise add by itself.
curl_slist* BuildHeaderList(const char* headers) {
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* longer = curl_slist_append(list, line.c_str());
        if (longer == nullptr) {
            curl_slist_free_all(list);
            list = nullptr;
            return false;
        }
        list = longer;
        return true;
    };
    if (!append("Accept:") || !append("Expect:") || !append("Connection: Keep-Alive")) {
        return nullptr;
    }
    const std::string text(headers != nullptr ? headers : "");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start && !append(text.substr(start, end - start))) {
            return nullptr;
        }
        start = end + 1;
    }
    return list;
}

// Whether libcurl handed any byte of the request to the connection. The
// request goes out only once the TLS handshake with the gateway is complete,
// so without a handshake time nothing of it left (a failed name lookup,
// connection, proxy tunnel, handshake or certificate check). After the
// handshake libcurl counts the head (and a body sent with it) in the request
// size once the connection took them, and body bytes sent later in the upload
// size; the request size also counts a proxy's CONNECT, so through a proxy a
// request that failed at its very first byte counts as sent, which is the
// safe side. A counter libcurl cannot give counts as "sent" too.
bool AnyRequestByteSent(CURL* easy) {
    curl_off_t handshakeDone = 0;
    long requestSize = 0;
    curl_off_t uploaded = 0;
    if (curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDone) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK) {
        return true;
    }
    return handshakeDone > 0 && (requestSize > 0 || uploaded > 0);
}

// libcurl's informational lines, of which only the two that name the TLS
// version and the certificate's subject are kept; header and data lines,
// which carry the request's target and body, are never looked at.
int OnDebugLine(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type != CURLINFO_TEXT) {
        return 0;
    }
    auto* steps = static_cast<TransferSteps*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    constexpr std::string_view kTls = "SSL connection using ";
    constexpr std::string_view kSubject = " subject: ";
    if (line.rfind(kTls, 0) == 0) {
        line.remove_prefix(kTls.size());
        steps->tlsVersion = std::string(line.substr(0, line.find(' ')));
    } else if (line.rfind(kSubject, 0) == 0 && steps->peerSubject.empty()) {
        steps->peerSubject = std::string(line.substr(kSubject.size()));
    }
    return 0;
}

// The times and the peer of the exchange just performed.
void RecordSteps(CURL* easy, TransferSteps& steps) {
    steps.recorded = true;
    const auto time = [easy](CURLINFO info) {
        curl_off_t us = 0;
        return curl_easy_getinfo(easy, info, &us) == CURLE_OK ? static_cast<std::int64_t>(us) : 0;
    };
    steps.nameLookupUs = time(CURLINFO_NAMELOOKUP_TIME_T);
    steps.connectUs = time(CURLINFO_CONNECT_TIME_T);
    steps.tlsUs = time(CURLINFO_APPCONNECT_TIME_T);
    steps.firstByteUs = time(CURLINFO_STARTTRANSFER_TIME_T);
    steps.totalUs = time(CURLINFO_TOTAL_TIME_T);
    char* address = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr) {
        steps.address = address;
    }
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &steps.port);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &steps.httpStatus);
}

// What the check between the handshake and the request works with.
struct BeforeRequestState {
    CURL* easy;
    const ExchangeHooks* hooks;
    TransferFacts* facts;
};

// libcurl's call once the connection and its TLS handshake are done, before
// the first byte of the request: the session cache learns whether the
// handshake resumed, then the caller's check decides. Nothing is thrown
// through libcurl: a check that throws holds the request back.
int BeforeRequest(void* user, char*, char*, int, int) {
    auto* state = static_cast<BeforeRequestState*>(user);
    if (state->hooks->sessions != nullptr) {
        state->facts->resumedSession = state->hooks->sessions->Resumed(state->easy);
    }
    bool go = true;
    if (state->hooks->beforeRequest) {
        try {
            go = state->hooks->beforeRequest();
        } catch (...) {
            go = false;
        }
    }
    state->facts->heldBack = !go;
    return go ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

bool IsGiven(const char* text) {
    return text != nullptr && text[0] != '\0';
}

}  // namespace

std::int32_t Communicator::HttpsPost(const char* server, const char* object, const char* headers,
                                     const char* body, std::uint32_t bodyLength,
                                     const char* proxyUser, const char* proxyPassword, char* buf,
                                     std::size_t bufSize) {
    Close();
    diagnostic_.clear();
    transfer_ = TransferFacts{};

    // The client.
    if (!EnsureCurlInitialised()) {
        return Fail(kNoClient, FormatText(kNoClientText, CURLE_FAILED_INIT));
    }
    hEasy.reset(curl_easy_init());
    if (!hEasy) {
        return Fail(kNoClient, FormatText(kNoClientText, CURLE_FAILED_INIT));
    }
    CURL* easy = hEasy.get();

    // The connection: scheme, host and port.
    hUrl.reset(curl_url());
    if (!hUrl) {
        return Fail(kNoConnection, FormatText(kNoConnectionText, CURLUE_OUT_OF_MEMORY));
    }
    const std::string port = std::to_string(target_.port);
    CURLUcode urlRc = curl_url_set(hUrl.get(), CURLUPART_SCHEME, "https", 0);
    if (urlRc == CURLUE_OK) {
        urlRc = server != nullptr ? curl_url_set(hUrl.get(), CURLUPART_HOST, server, 0)
                                  : CURLUE_BAD_HOSTNAME;
    }
    if (urlRc == CURLUE_OK) {
        urlRc = curl_url_set(hUrl.get(), CURLUPART_PORT, port.c_str(), 0);
    }
    if (urlRc != CURLUE_OK) {
        return Fail(kNoConnection, FormatText(kNoConnectionText, urlRc));
    }

    // The request: target, headers, body and the rules of the exchange.
    if (buf == nullptr || bufSize == 0 || object == nullptr || !IsSafeRequestTarget(object)) {
        return Fail(kNoRequest, FormatText(kNoRequestText, CURLUE_MALFORMED_INPUT));
    }
    // The request line carries the target byte for byte; the URL above names
    // only where to connect. Read as a URL reference, a target starting with
    // "//" would name another host, and percent-escapes and dot segments could
    // be rewritten.
    const std::string target = object[0] == '/' ? object : std::string("/") + object;
    hHeaders.reset(BuildHeaderList(headers));
    if (!hHeaders) {
        return Fail(kNoRequest, FormatText(kNoRequestText, CURLE_OUT_OF_MEMORY));
    }

    HeadState head;
    head.buf = buf;
    BodySink sink{buf, bufSize};
    CURLcode rc = CURLE_OK;
    auto set = [&rc, easy](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(easy, option, value);
        }
    };
    set(CURLOPT_CURLU, hUrl.get());
    set(CURLOPT_REQUEST_TARGET, target.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body != nullptr ? body : "");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? bodyLength : 0));
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_HTTPHEADER, hHeaders.get());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_CIPHER_LIST, kCipherList);
    if (rc == CURLE_OK) {
        rc = ApplyTrustStore(easy, target_.caFile, target_.systemCertDirectory);
    }
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT, target_.connectTimeoutSeconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, target_.stallTimeoutSeconds);
    set(CURLOPT_TIMEOUT, target_.totalTimeoutSeconds);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    set(CURLOPT_HEADERDATA, &head);
    set(CURLOPT_WRITEFUNCTION, &OnBodyBytes);
    set(CURLOPT_WRITEDATA, &sink);
    if (target_.recordSteps) {
        set(CURLOPT_DEBUGFUNCTION, &OnDebugLine);
        set(CURLOPT_DEBUGDATA, &transfer_.steps);
        set(CURLOPT_VERBOSE, 1L);
    }
    if (IsGiven(proxyUser) && IsGiven(proxyPassword)) {
        set(CURLOPT_PROXYUSERNAME, proxyUser);
        set(CURLOPT_PROXYPASSWORD, proxyPassword);
    }
    BeforeRequestState before{easy, &hooks_, &transfer_};
    if (hooks_.beforeRequest || hooks_.sessions != nullptr) {
        set(CURLOPT_PREREQFUNCTION, &BeforeRequest);
        set(CURLOPT_PREREQDATA, &before);
    }
    if (hooks_.sessions != nullptr && rc == CURLE_OK) {
        sessionLease = hooks_.sessions->Attach(easy, target_, rc);
    }
    if (rc != CURLE_OK) {
        return Fail(kNoRequest, FormatText(kNoRequestText, rc));
    }

    // The exchange. Whether a failure counts as sending or as reading depends
    // on whether the whole response head had arrived: with OpenSSL 3 a peer
    // that drops the connection surfaces as the same receive error either way.
    rc = curl_easy_perform(easy);
    transfer_.requestSent = !transfer_.heldBack && AnyRequestByteSent(easy);
    transfer_.result = rc;
    if (target_.recordSteps) {
        RecordSteps(easy, transfer_.steps);
    }
    if (!head.complete) {
        return Fail(kSendFailed,
                    FormatText(kSendFailedText, rc != CURLE_OK ? rc : CURLE_GOT_NOTHING));
    }
    long status = 0;
    const CURLcode infoRc = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (infoRc != CURLE_OK || status < 100 || status > 999) {
        return Fail(kNoStatus, FormatText(kNoStatusText, infoRc));
    }
    // The body of an answer other than 200 is never read by a caller, so one
    // too long for the buffer still gives its status.
    const bool unusedBodyTooLong = status != 200 && sink.overflowed;
    if (rc != CURLE_OK && !unusedBodyTooLong) {
        return Fail(kReadFailed, FormatText(kReadFailedText, rc));
    }
    Close();
    if (status == 200) {
        return kOk;
    }
    diagnostic_ = FormatText(kHttpErrorText, static_cast<int>(status));
    return static_cast<std::int32_t>(status);
}

}  // namespace kalvex
