// Communicator: the per-call client object. Each exported call makes one, runs
// exactly one gateway operation through it and drops it.
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <memory>

#include "curl_handles.h"
#include "exchange_hooks.h"
#include "gateway_target.h"

namespace kalvex {

// Capacity of the answer buffer of every operation: a body of up to 8191
// bytes fits with its terminating NUL.
constexpr std::size_t kAnswerBufferSize = 8192;

// The steps of one exchange as libcurl timed them, in microseconds from its
// start (0: the step was not reached), and what they found. Nothing here
// holds the request's target or body.
struct TransferSteps {
    bool recorded = false;
    std::int64_t nameLookupUs = 0;
    std::int64_t connectUs = 0;
    std::int64_t tlsUs = 0;        // the TLS handshake done
    std::int64_t firstByteUs = 0;  // the first byte of the answer
    std::int64_t totalUs = 0;
    std::string address;  // the peer's IP address, "" before a connection
    long port = 0;
    std::string tlsVersion;   // "TLSv1.3"
    std::string peerSubject;  // the subject of the gateway's certificate
    long httpStatus = 0;      // 0: no status line came
};

// What libcurl reported about one exchange, beside the result code: whether
// any byte of the request was handed to the network (when none was, the
// gateway cannot have seen the request, so sending again is safe), and
// libcurl's own result of the transfer.
struct TransferFacts {
    bool requestSent = false;
    CURLcode result = CURLE_OK;
    // ExchangeHooks::beforeRequest said no: the request was not sent.
    bool heldBack = false;
    // The handshake resumed a session of the ExchangeHooks' cache.
    bool resumedSession = false;
    // Filled only when the target asks for them (GatewayTarget::recordSteps).
    TransferSteps steps;
};

class Communicator {
  public:
    // Aimed at the target compiled into the library.
    Communicator();
    // Aimed at another target (tests, a sandbox on loopback).
    explicit Communicator(GatewayTarget target);
    // With the hooks of a program that links the internal units.
    Communicator(GatewayTarget target, ExchangeHooks hooks);

    // Sends `text` to `recipient` through the XML API.
    std::int32_t Send(std::string login, std::string password, std::string recipient,
                      std::string text, SmsInfo* info);
    // Asks the XML API for the delivery report of message `id`.
    std::int32_t GetDeliveryReport(std::string login, std::string password, std::string id,
                                   SmsInfo* info);
    // Sends `text` to `recipient` as a batch of one to "<prefix>/receiver.asp"
    // on the direct API host.
    std::int32_t SendDirect(std::string prefix, std::string recipient, std::string text,
                            SmsInfo* info);

    // One HTTPS POST of `bodyLength` bytes at `body` (null with 0: an empty
    // body) to `object` (a "/" put before it when it has none) on `server` at
    // the target's port, with the header lines in `headers`. The response
    // body goes into `buf`, NUL-terminated, never beyond `bufSize` bytes.
    // Returns 0 for status 200, 1 to 6 for the step that failed, otherwise
    // the status. A 200 body that does not fit with its terminator ends the
    // call with 6; the body of another status is kept as far as it fits and
    // the status returned. Every handle is released before it returns;
    // Diagnostic() then tells what failed.
    std::int32_t HttpsPost(const char* server, const char* object, const char* headers,
                           const char* body, std::uint32_t bodyLength, const char* proxyUser,
                           const char* proxyPassword, char* buf, std::size_t bufSize);

    // Releases whichever libcurl handles are open: the transfer first, as it
    // refers to the others, then the session cache's share, its URL and its
    // header list. A second
    // call finds nothing open and does nothing.
    void Close();

    // The message text reduced to ASCII: Czech letters transliterated, the five
    // XML special characters escaped, other bytes above 0x7F written as
    // numeric character references of their Windows-1250 characters, and bytes
    // that XML cannot carry (unassigned code points, control characters other
    // than tab, line feed and carriage return) replaced by "?".
    static std::string PrepareText(std::string text);
    // The trimmed text between the first "<name>" of `answer` and the next
    // "</name>", or "" when there is none.
    static std::string GetXmlValue(const std::string& answer, const std::string& name);
    // A 14-digit stamp yyyymmddhhmmss shown as d.m.yyyy h:mm:ss.
    static std::string FormatTimestamp(std::string stamp);

    // What the last HttpsPost failure was, "" after a success. It names the
    // failed step and libcurl's error number, never a login or password.
    const std::string& Diagnostic() const { return diagnostic_; }
    // What libcurl reported about the last HttpsPost exchange.
    const TransferFacts& Transfer() const { return transfer_; }
    const GatewayTarget& Target() const { return target_; }

  private:
    // HttpsPost of an XML body (null: none) with the XML content type.
    std::int32_t PostXml(const std::string& server, const std::string& object,
                         const std::string* body, char (&buf)[kAnswerBufferSize]);
    std::int32_t Fail(std::int32_t code, std::string diagnostic);

    GatewayTarget target_;
    ExchangeHooks hooks_;
    CurlEasy hEasy;                      // the transfer
    std::shared_ptr<void> sessionLease;  // what the session cache attached to it
    CurlUrl hUrl;                        // where to connect: scheme, host and port
    CurlHeaderList hHeaders;             // request headers
    std::string diagnostic_;
    TransferFacts transfer_;
};

}  // namespace kalvex
