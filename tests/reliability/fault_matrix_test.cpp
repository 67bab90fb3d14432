// One table of transport faults, each met by a whole send operation against the real TLS
// test peer: the code, the whole record afterwards (only error written, with its exact
// text, unless the answer still arrived whole), how many requests the peer saw, and that
// the call ended within the time limit that must end it, plus a margin. The margin makes
// it a hang check, not a speed test. Certificate rows run under both trust modes: a CA
// file, and a hashed directory as the system's store is. What lands in the answer buffer
// is the transport test's table (https_post_test.cpp).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "communicator.h"
#include "hashed_directory.h"
#include "peer_target.h"
#include "record_matchers.h"
#include "result_codes.h"
#include "tls_peer.h"
#include "tls_probe.h"

namespace kalvex {
namespace {

using std::chrono::seconds;
using test::PeerCert;
using test::PeerOptions;
using test::Reply;
using test::TlsPeer;

// The time limits of the target of every row, short so that the rows that wait for one
// end soon.
constexpr seconds kConnectLimit{2};
constexpr seconds kStallLimit{2};
constexpr seconds kTotalLimit{20};
// libcurl judges a stall by the transfer rate of its last five seconds, so a stall after
// bytes have moved is seen up to this much later than the stall limit.
constexpr seconds kRateWindow{6};
// Scheduling, TLS set-up under a sanitizer or Valgrind; the limits are what is checked.
constexpr seconds kMargin{5};

// Which limit must end the call, if any.
enum class EndedBy { Answer, ConnectLimit, StallLimit, TotalLimit };

// The weak protocol or cipher a peer offers; the permissive client must get through.
struct WillingPeer {
    int maxVersion;
    const char* cipherList;
};

using Operation = std::function<std::int32_t(Communicator&, SmsInfo*)>;

std::int32_t SendOne(Communicator& com, SmsInfo* info) {
    return com.Send("kiwi", "kiwi", "603000000", "Testovaci SMS...", info);
}

struct FaultRow {
    const char* name;
    PeerOptions peer;
    Reply reply;
    std::int32_t code;
    EndedBy endedBy = EndedBy::Answer;
    std::size_t requests = 1;                 // requests the peer sees
    std::function<void(SmsInfo&)> change;     // empty: error becomes the code's text
    std::optional<WillingPeer> willing;       // for a peer with a weak protocol or cipher
    std::function<void(GatewayTarget&)> aim;  // changes to the target, if any
    Operation operation = SendOne;
    bool alsoHashedStore = false;  // run again trusting a hashed directory of the test CA
    friend std::ostream& operator<<(std::ostream& out, const FaultRow& row) {
        return out << row.name;
    }
};

const std::string kAccepted =
    "<?xml version=\"1.0\"?><response><id>0123456789ab</id><send_at>20240301100000</send_at>"
    "<recipient>420603000000</recipient><price>1.25</price><credit>98.75</credit></response>";
const std::string kHalfAccepted = kAccepted.substr(0, kAccepted.size() / 2);

void Accepted(SmsInfo& r) {
    r.id = "0123456789ab";
    r.send_at = "1.3.2024 10:00:00";
    r.recipient = "420603000000";
    r.price = 1.25;
    r.credit = 98.75;
}

Reply Raw(std::string bytes, Reply::End end = Reply::End::CloseNotify) {
    Reply reply;
    reply.bytes = std::move(bytes);
    reply.end = end;
    return reply;
}

std::string Head(std::size_t contentLength) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// The accepted answer padded with white space to `size` bytes.
std::string AcceptedOfSize(std::size_t size) {
    return kAccepted + std::string(size - kAccepted.size(), ' ');
}

// The head at once, then the accepted answer (padded to 1000 bytes) in pieces of the
// head's size a second apart: never a stall, only the total limit ends it.
Reply BodyTrickle() {
    Reply reply = Reply::Http(200, AcceptedOfSize(1000));
    reply.pieceSize = reply.bytes.find("\r\n\r\n") + 4;
    reply.pieceDelay = std::chrono::seconds(1);
    reply.end = Reply::End::Hold;
    return reply;
}

// The head a byte every 250 ms.
Reply HeadTrickle() {
    Reply reply = Reply::Http(200, kAccepted);
    reply.pieceSize = 1;
    reply.pieceDelay = std::chrono::milliseconds(250);
    reply.end = Reply::End::Hold;
    return reply;
}

PeerOptions Silent() {
    PeerOptions options;
    options.handshake = false;
    return options;
}

// A peer that speaks nothing newer than `maxVersion`, at security level 0 so that it can.
PeerOptions OldProtocol(int maxVersion) {
    PeerOptions options;
    options.maxTlsVersion = maxVersion;
    options.cipherList = "DEFAULT:@SECLEVEL=0";
    return options;
}

// A TLS 1.2 peer with just one cipher suite.
PeerOptions OnlyCipher(const char* cipherList) {
    PeerOptions options;
    options.maxTlsVersion = TLS1_2_VERSION;
    options.cipherList = cipherList;
    return options;
}

// Encrypts nothing; authenticates nobody.
constexpr const char* kNullCipher = "ECDHE-ECDSA-NULL-SHA:@SECLEVEL=0";
constexpr const char* kAnonymousCipher = "AECDH-AES256-SHA:@SECLEVEL=0";

FaultRow Row(const char* name, Reply reply, std::int32_t code) {
    FaultRow row;
    row.name = name;
    row.reply = std::move(reply);
    row.code = code;
    return row;
}

FaultRow Waiting(FaultRow row, EndedBy endedBy) {
    row.endedBy = endedBy;
    return row;
}

FaultRow Answered(FaultRow row) {
    row.change = Accepted;
    return row;
}

FaultRow HttpStatus(FaultRow row) {
    row.change = [code = row.code](SmsInfo& r) {
        r.error = "nastala http chyba " + std::to_string(code) + ".";
    };
    return row;
}

FaultRow BeforeAnyRequest(const char* name, PeerOptions peer, std::int32_t code = kSendFailed) {
    FaultRow row = Row(name, Reply::Http(200, kAccepted), code);
    row.peer = std::move(peer);
    row.requests = 0;
    return row;
}

// A peer with a certificate the client must refuse, under either trust mode.
FaultRow BadCertificate(const char* name, PeerCert cert) {
    PeerOptions options;
    options.cert = cert;
    FaultRow row = BeforeAnyRequest(name, options);
    row.alsoHashedStore = true;
    return row;
}

FaultRow Refused(const char* name, PeerOptions peer, WillingPeer willing) {
    FaultRow row = BeforeAnyRequest(name, std::move(peer));
    row.willing = willing;
    return row;
}

FaultRow UnusableHost() {
    FaultRow row = BeforeAnyRequest("UnusableHostName", PeerOptions{}, kNoConnection);
    row.aim = [](GatewayTarget& target) { target.xmlApiHost = "bad host"; };
    return row;
}

FaultRow UnusableRequestTarget() {
    FaultRow row = BeforeAnyRequest("UnusableRequestTarget", PeerOptions{}, kNoRequest);
    row.operation = [](Communicator& com, SmsInfo* info) {
        return com.SendDirect("/a b", "603000000", "x", info);
    };
    return row;
}

// The total limit, shortened to 5 s, ends a transfer that never stalls.
FaultRow TotalLimit(const char* name, Reply reply, std::int32_t code) {
    FaultRow row = Waiting(Row(name, std::move(reply), code), EndedBy::TotalLimit);
    row.aim = [](GatewayTarget& target) { target.totalTimeoutSeconds = 5; };
    return row;
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string Chunk(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return size + std::string("\r\n") + data + "\r\n";
}

const FaultRow kRows[] = {
    // The connection ends early.
    Row("ResetBeforeTheHead", Raw("", Reply::End::Reset), kSendFailed),
    Row("ClosedBeforeTheHead", Raw("", Reply::End::TcpClose), kSendFailed),
    Row("ResetAfterTheHead", Raw(Head(kAccepted.size()), Reply::End::Reset), kReadFailed),
    Row("ResetMidBody", Raw(Head(kAccepted.size()) + kHalfAccepted, Reply::End::Reset),
        kReadFailed),
    Row("ClosedMidBody", Raw(Head(kAccepted.size()) + kHalfAccepted), kReadFailed),
    Row("HeadCutShort", Raw("HTTP/1.1 200 OK\r\nContent-Len", Reply::End::TcpClose), kSendFailed),
    // The peer goes quiet: only a time limit ends the call.
    Waiting(BeforeAnyRequest("SilentServer", Silent()), EndedBy::ConnectLimit),
    Waiting(Row("SilentAfterTheRequest", Raw("", Reply::End::Hold), kSendFailed),
            EndedBy::StallLimit),
    Waiting(Row("StallMidBody", Raw(Head(kAccepted.size()) + kHalfAccepted, Reply::End::Hold),
                kReadFailed),
            EndedBy::StallLimit),
    TotalLimit("HeadTrickleEndedByTheTotalLimit", HeadTrickle(), kSendFailed),
    TotalLimit("BodyTrickleEndedByTheTotalLimit", BodyTrickle(), kReadFailed),
    // Framings of a whole answer, and broken ones.
    Answered(Row("CloseDelimitedHttp10", Raw("HTTP/1.0 200 OK\r\n\r\n" + kAccepted), kOk)),
    Row("ClosedMidBodyWithoutCloseNotify",
        Raw(Head(kAccepted.size()) + kHalfAccepted, Reply::End::TcpClose), kReadFailed),
    Answered(Row(
        "ChunkedBody",
        Raw(kChunked + Chunk(kAccepted.substr(0, 7)) + Chunk(kAccepted.substr(7)) + "0\r\n\r\n"),
        kOk)),
    Answered(Row("ChunkedBodyWithTrailer",
                 Raw(kChunked + Chunk(kAccepted) + "0\r\nX-Checksum: 1\r\n\r\n"), kOk)),
    Row("TruncatedChunk", Raw(kChunked + "100\r\n" + kHalfAccepted), kReadFailed),
    Row("BadChunkSize", Raw(kChunked + "zz\r\n" + kAccepted + "\r\n0\r\n\r\n"), kReadFailed),
    Answered(Row("InterimContinueFirst",
                 Raw("HTTP/1.1 100 Continue\r\n\r\n" + Head(kAccepted.size()) + kAccepted), kOk)),
    Row("NotHttp", Raw("SSH-2.0-OpenSSH_9.2\r\n"), kSendFailed),
    Row("HeaderLineTooLong",
        Raw("HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'h') + "\r\n\r\n"),
        kSendFailed),
    // A proxy's or load balancer's error page longer than the answer buffer: its body is
    // never used, so the status is the outcome.
    HttpStatus(Row("ErrorPageOverTheBuffer", Reply::Http(503, std::string(9000, 'e')), 503)),
    // The peer is not who it must be, or speaks TLS the library refuses.
    BadCertificate("SelfSignedCertificate", PeerCert::SelfSigned),
    BadCertificate("CertificateForAnotherHost", PeerCert::WrongHost),
    BadCertificate("ExpiredCertificate", PeerCert::Expired),
    Refused("PeerOnlyTls10", OldProtocol(TLS1_VERSION), {TLS1_VERSION, "DEFAULT:@SECLEVEL=0"}),
    Refused("PeerOnlyTls11", OldProtocol(TLS1_1_VERSION), {TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"}),
    Refused("PeerOnlyNullCipher", OnlyCipher(kNullCipher), {TLS1_2_VERSION, kNullCipher}),
    Refused("PeerOnlyAnonymousCipher", OnlyCipher(kAnonymousCipher),
            {TLS1_2_VERSION, kAnonymousCipher}),
    // Settings or caller values that cannot make a request.
    UnusableHost(),
    UnusableRequestTarget(),
};

seconds Bound(EndedBy endedBy, const GatewayTarget& target) {
    switch (endedBy) {
        case EndedBy::Answer:
            return kMargin;
        case EndedBy::ConnectLimit:
            return seconds(target.connectTimeoutSeconds) + kMargin;
        case EndedBy::StallLimit:
            return seconds(target.stallTimeoutSeconds) + kRateWindow + kMargin;
        case EndedBy::TotalLimit:
            return seconds(target.totalTimeoutSeconds) + kMargin;
    }
    return kMargin;
}

// The least time a call that waits for `endedBy` can take: it must not end sooner (less
// libcurl's timer rounding, a few milliseconds).
std::chrono::milliseconds Least(EndedBy endedBy, const GatewayTarget& target) {
    constexpr std::chrono::milliseconds kRounding{100};
    switch (endedBy) {
        case EndedBy::Answer:
            return std::chrono::milliseconds(0);
        case EndedBy::ConnectLimit:
            return seconds(target.connectTimeoutSeconds) - kRounding;
        case EndedBy::StallLimit:
            return seconds(target.stallTimeoutSeconds) - kRounding;
        case EndedBy::TotalLimit:
            return seconds(target.totalTimeoutSeconds) - kRounding;
    }
    return std::chrono::milliseconds(0);
}

// One call of the row's operation aimed at `target`: its code, record and time.
void ExpectRowOutcome(const FaultRow& row, const GatewayTarget& target) {
    Communicator com(target);
    SmsInfo info = test::EarlierRecord();
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t code = row.operation(com, &info);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(code, row.code) << com.Diagnostic();
    SmsInfo expected = test::EarlierRecord();
    if (row.change) {
        row.change(expected);
    } else {
        expected.error = "nastala chyba komunikace " + std::to_string(row.code) + ".";
    }
    test::ExpectSameRecord(info, expected);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_LT(elapsed, Bound(row.endedBy, target)) << "outlived its time limit: " << ms << " ms";
    EXPECT_GE(elapsed, Least(row.endedBy, target))
        << "ended before its time limit: " << ms << " ms";
}

class FaultMatrix : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, EndsWithItsCodeRecordAndTime) {
    const FaultRow& row = GetParam();
    TlsPeer peer(row.peer);
    peer.SetReply(row.reply);
    if (row.willing) {
        ASSERT_TRUE(test::PermissiveHandshake(peer.Port(), row.willing->maxVersion,
                                              row.willing->cipherList))
            << "the peer does not speak what it is meant to offer";
    }

    GatewayTarget target = test::PeerTarget(peer.Port());
    target.connectTimeoutSeconds = kConnectLimit.count();
    target.stallTimeoutSeconds = kStallLimit.count();
    target.totalTimeoutSeconds = kTotalLimit.count();
    if (row.aim) {
        row.aim(target);
    }
    ExpectRowOutcome(row, target);
    EXPECT_EQ(peer.Requests().size(), row.requests);

    if (row.alsoHashedStore) {
        test::HashedDirectory store;
        ASSERT_TRUE(store.Add(test::TestPki::Get().ca.certPem));
        target.caFile = "";
        target.systemCertDirectory = store.Path();
        SCOPED_TRACE("trusting a hashed directory");
        ExpectRowOutcome(row, target);
        EXPECT_EQ(peer.Requests().size(), row.requests);
    }
}

// The same rows again in a program run under a host OpenSSL configuration that allows
// everything (permissive_openssl.cpp): the library's refusals must not depend on it.
#if defined(KALVEX_PERMISSIVE_OPENSSL_CONF)
INSTANTIATE_TEST_SUITE_P(PermissiveOpenSslRows, FaultMatrix, testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace kalvex
