// Where a login or password must never show: the diagnostic and the record after every
// failing path, the request log of a real sandbox run, and the output of the tester
// program. The credentials are distinctive and hold characters that the query carries
// percent-encoded, so each is looked for as given and in every encoded form. A failure
// names where a secret showed, never the text that holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "communicator.h"
#include "peer_target.h"
#include "tls_peer.h"
#include "xml_text.h"

#if defined(KALVEX_RELIABILITY_WITH_SANDBOX)
#include "child_process.h"
#include "scratch_directory.h"
#endif

namespace kalvex {
namespace {

using test::PeerCert;
using test::PeerOptions;
using test::Reply;
using test::TlsPeer;

const std::string kLogin = "ucet-Kx7Qv";
const std::string kPassword = "Heslo#Zr9&w y%";
const std::string kWrongPassword = "Jine#Heslo&4 t%";

// `secret` as given and as a URL or a form could carry it.
std::vector<std::string> Forms(const std::string& secret) {
    const std::string upper = PercentEncode(secret);
    std::string lower = upper;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (lower[i] == '%' && i + 2 < lower.size()) {
            lower[i + 1] =
                static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i + 1])));
            lower[i + 2] =
                static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i + 2])));
        }
    }
    std::string plus = upper;
    for (std::size_t at = plus.find("%20"); at != std::string::npos; at = plus.find("%20", at)) {
        plus.replace(at, 3, "+");
    }
    return {secret, upper, lower, plus};
}

// Whether `text` holds any of the secrets of this test in any form.
bool Reveals(const std::string& text) {
    for (const std::string& secret : {kLogin, kPassword, kWrongPassword}) {
        for (const std::string& form : Forms(secret)) {
            if (text.find(form) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// Every text field of the record, one after the other.
std::string RecordText(const SmsInfo& info) {
    return info.id + "\n" + info.send_at + "\n" + info.recipient + "\n" + info.status + "\n" +
           info.timestamp + "\n" + info.error;
}

struct FailingPath {
    const char* name;
    PeerOptions peer;
    Reply reply;
    std::function<void(GatewayTarget&)> aim;
    friend std::ostream& operator<<(std::ostream& out, const FailingPath& path) {
        return out << path.name;
    }
};

Reply Raw(std::string bytes, Reply::End end) {
    Reply reply;
    reply.bytes = std::move(bytes);
    reply.end = end;
    return reply;
}

PeerOptions SelfSigned() {
    PeerOptions options;
    options.cert = PeerCert::SelfSigned;
    return options;
}

// The outcomes where a diagnostic or an error text is written: each built by a fault in
// which a careless implementation would quote the request (its target, its body, or
// libcurl's error text, which can name the URL).
const FailingPath kFailingPaths[] = {
    {"Accepted", {}, Reply::Http(200, "<id>0123456789ab</id>"), {}},
    {"Refused", {}, Reply::Http(200, "<message>Neplatne udaje.</message>"), {}},
    {"HttpError", {}, Reply::Http(401, "denied"), {}},
    {"ResetBeforeTheHead", {}, Raw("", Reply::End::Reset), {}},
    {"ResetMidBody",
     {},
     Raw("HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n<id>0123", Reply::End::Reset),
     {}},
    {"AnswerOverTheBuffer", {}, Reply::Http(200, std::string(8192, 'x')), {}},
    {"SelfSignedCertificate", SelfSigned(), Reply::Http(200, ""), {}},
    {"ConnectionRefused",
     {},
     Reply::Http(200, ""),
     [](GatewayTarget& target) { target.port = test::UnusedPort(); }},
    {"UnresolvableHost",
     {},
     Reply::Http(200, ""),
     [](GatewayTarget& target) {
         target.xmlApiHost = "no-such-host.invalid";
         target.directApiHost = "no-such-host.invalid";
     }},
    {"UnusableHostName",
     {},
     Reply::Http(200, ""),
     [](GatewayTarget& target) {
         target.xmlApiHost = "bad host";
         target.directApiHost = "bad host";
     }},
};

class SecretsAfter : public testing::TestWithParam<FailingPath> {};

// Every value a caller passes carries a credential: the login, the password, the
// recipient, the text, the message id and the direct path prefix, the last once as a
// usable target and once as one that is refused (it holds a space and a '#').
TEST_P(SecretsAfter, NeitherDiagnosticNorRecordHoldsACredential) {
    TlsPeer peer(GetParam().peer);
    peer.SetReply(GetParam().reply);
    GatewayTarget target = test::PeerTarget(peer.Port());
    if (GetParam().aim) {
        GetParam().aim(target);
    }
    Communicator com(target);
    SmsInfo info;
    com.Send(kLogin, kPassword, kPassword, kLogin + kPassword, &info);
    EXPECT_FALSE(Reveals(com.Diagnostic())) << "the diagnostic after sending";
    com.GetDeliveryReport(kLogin, kWrongPassword, kPassword, &info);
    EXPECT_FALSE(Reveals(com.Diagnostic())) << "the diagnostic after the delivery query";
    com.SendDirect("/" + PercentEncode(kPassword), kLogin, kPassword, &info);
    EXPECT_FALSE(Reveals(com.Diagnostic())) << "the diagnostic after the direct batch";
    com.SendDirect(kPassword, kLogin, kPassword, &info);
    EXPECT_FALSE(Reveals(com.Diagnostic())) << "the diagnostic after a refused target";
    EXPECT_FALSE(Reveals(RecordText(info))) << "the record";
}

INSTANTIATE_TEST_SUITE_P(Paths, SecretsAfter, testing::ValuesIn(kFailingPaths),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(KALVEX_RELIABILITY_WITH_SANDBOX)

std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `directory`, with its path, for "a secret is stored in the clear".
std::vector<std::filesystem::path> FilesBelow(const std::string& directory) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

const test::EnvChanges kAccounts = {{"KALVEX_SANDBOX_ACCOUNTS", kLogin + ":" + kPassword}};

// The sandbox logs each request and keeps its files, but neither holds a credential.
TEST(SecretsInTheSandbox, NeitherLogNorStateHoldsACredential) {
    const test::ScratchDirectory state;
    ASSERT_FALSE(state.Path().empty());
    std::string out;
    std::string err;
    {
        test::Sandbox sandbox(0, {"--delivery-delay-ms", "0"}, kAccounts, state.Path());
        GatewayTarget target = test::PeerTarget(sandbox.Port());
        target.caFile = sandbox.CaFile();
        Communicator com(target);
        SmsInfo info;
        EXPECT_EQ(com.Send(kLogin, kPassword, "603000000", "Ahoj", &info), 0);
        EXPECT_EQ(com.GetDeliveryReport(kLogin, kPassword, info.id, &info), 0);
        EXPECT_EQ(info.status, "1");
        EXPECT_EQ(com.Send(kLogin, kWrongPassword, "603000000", "Ahoj", &info), 7);
        EXPECT_EQ(com.GetDeliveryReport(kLogin, kWrongPassword, info.id, &info), 0);
        EXPECT_EQ(com.Send(kPassword, kLogin, "603000000", "Ahoj", &info), 7);
        EXPECT_EQ(com.SendDirect("", "603000000", "Ahoj", &info), 0);
        EXPECT_EQ(sandbox.Program().Stop(), 0);
        err = sandbox.Program().Errors();
        while (const auto line = sandbox.Program().ReadLine(1000)) {
            out += *line + "\n";
        }
    }
    EXPECT_EQ(CountOf(err, " POST /"), 6u) << "one log line per request";
    EXPECT_FALSE(Reveals(err)) << "the sandbox's standard error";
    EXPECT_FALSE(Reveals(out)) << "the sandbox's standard output";
    const std::vector<std::filesystem::path> files = FilesBelow(state.Path());
    EXPECT_FALSE(files.empty()) << "the sandbox wrote no state";
    for (const std::filesystem::path& file : files) {
        EXPECT_FALSE(Reveals(FileText(file))) << "the sandbox's file " << file.filename();
    }
}

#if defined(KALVEX_TESTER_PATH)

// The tester with distinctive credentials, its library aimed at a sandbox that knows them:
// the six lines of an accepted message, then the one line of a refusal.
TEST(SecretsInTheTester, OutputHoldsNoCredential) {
    const test::ScratchDirectory state(KALVEX_TESTER_SANDBOX_STATE_DIR);
    ASSERT_FALSE(state.Path().empty());
    test::Sandbox sandbox(KALVEX_TESTER_SANDBOX_PORT, {"--delivery-delay-ms", "0"}, kAccounts,
                          state.Path());
    const test::EnvChanges env = {{"LD_LIBRARY_PATH", KALVEX_TESTER_LIBRARY_DIR},
                                  {"LC_ALL", "C"},
                                  {"KALVEX_LOGIN", kLogin},
                                  {"KALVEX_PASSWORD", kPassword}};
    const test::Finished accepted = test::RunProgram({KALVEX_TESTER_PATH}, env);
    EXPECT_EQ(accepted.exitStatus, 0);
    EXPECT_EQ(CountOf(accepted.out, "\n"), 6u) << "a send and five queries";
    EXPECT_EQ(CountOf(accepted.out, "rc=0 "), 6u);
    EXPECT_FALSE(Reveals(accepted.out)) << "the tester's standard output";
    EXPECT_FALSE(Reveals(accepted.err)) << "the tester's standard error";

    test::EnvChanges wrong = env;
    wrong["KALVEX_PASSWORD"] = kWrongPassword;
    const test::Finished refused = test::RunProgram({KALVEX_TESTER_PATH}, wrong);
    EXPECT_EQ(refused.exitStatus, 7);
    EXPECT_EQ(CountOf(refused.out, "\n"), 1u);
    EXPECT_FALSE(Reveals(refused.out)) << "the tester's standard output after a refusal";
    EXPECT_FALSE(Reveals(refused.err)) << "the tester's standard error after a refusal";

    EXPECT_EQ(sandbox.Program().Stop(), 0);
    EXPECT_FALSE(Reveals(sandbox.Program().Errors())) << "the sandbox's standard error";
}

#endif
#endif

}  // namespace
}  // namespace kalvex
