// One run of the real KalvexSandbox program: it is started on an ephemeral
// port, announces itself on stdout, accepts one message over verified HTTPS,
// and stops with status 0 on SIGTERM.
#include <curl/curl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "child_process.h"
#include "scratch_directory.h"

namespace {

// Runs the built sandbox program as a child process and talks to it only as a client would:
// through its ready line, its HTTPS port, its files and its error output. The ready line gives the
// port and the path of the CA file, and the directory of that file is taken as the state
// directory. Post then sends a message with libcurl, and the log is examined after the program has
// stopped. The second test looks at the mode and the survival of a state directory named on the
// command line.
constexpr char kLogin[] = "smoke-login";
// Characters that the query must carry percent-encoded.
constexpr char kPassword[] = "p&ss w#rd%1+";
// Bounds only so that a broken sandbox fails the test instead of hanging it.
constexpr int kReadyWaitMs = 60000;

// Copies the string that libcurl allocated before giving it back with curl_free. Unescaped, the &
// in kPassword would end the query parameter and the # would end the query itself.
std::string Escape(CURL* curl, const std::string& text) {
    char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
    std::string result = escaped;
    curl_free(escaped);
    return result;
}

// Appends by length, since libcurl does not end the data with a NUL and may deliver one body in
// several calls. Returning anything but size * count makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// `code` tells whether the transfer worked at all; `status` is the HTTP status and stays 0 when no
// response came.
struct HttpResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// One POST the way the client library sends it, trusting only `caFile`.
HttpResult Post(const std::string& url, const std::string& body, const std::string& caFile) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps only this pointer and does not copy the data, so `body` must live until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; Kalvex Sender; Windows)");
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl demand that the certificate names the host of the URL, which is
    // why the test connects to localhost by name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    // The handle uses the list during the transfer, so it is freed only after curl_easy_perform.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

TEST(SandboxSmokeTest, AcceptsAMessageOverVerifiedHttpsAndStopsOnSigterm) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);

    // Without --state-dir: the sandbox makes its own and removes it when it stops.
    kalvex::test::RunningProgram sandbox(
        {KALVEX_SANDBOX_BINARY, "--port", "0", "--ui-port", "0"},
        {{"KALVEX_SANDBOX_ACCOUNTS", std::string("other:x,") + kLogin + ":" + kPassword}});
    const std::optional<std::string> ready = sandbox.ReadLine(kReadyWaitMs);
    ASSERT_TRUE(ready) << "no ready line";
    const std::string port = kalvex::test::ReadyField(*ready, "port");
    const std::string caFile = kalvex::test::ReadyField(*ready, "ca");
    ASSERT_FALSE(port.empty()) << *ready;
    // The path must be absolute, because its parent directory is used below to find server.key.
    ASSERT_EQ(caFile.rfind('/', 0), 0u) << *ready;
    ASSERT_TRUE(std::regex_match(kalvex::test::ReadyField(*ready, "ui"),
                                 std::regex("http://127\\.0\\.0\\.1:[0-9]+/")))
        << *ready;
    const std::filesystem::path stateDir = std::filesystem::path(caFile).parent_path();
    struct stat key {};
    ASSERT_EQ(stat((stateDir / "server.key").c_str(), &key), 0);
    // The mask drops the file type bits; 0600 lets the owner alone read and write the private key.
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    CURL* escaper = curl_easy_init();
    const std::string url = "https://localhost:" + port +
                            "/apixml30/receiver?login=" + Escape(escaper, kLogin) +
                            "&password=" + Escape(escaper, kPassword);
    curl_easy_cleanup(escaper);
    const HttpResult answer = Post(url,
                                   R"(<?xml version="1.0" encoding="UTF-8"?><outgoing_message>)"
                                   "<text>Ahoj &amp; nazdar</text><recipient>+420 601 234 567"
                                   "</recipient></outgoing_message>",
                                   caFile);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 200);
    std::smatch fields;
    // regex_match has to cover the whole body. The recipient has lost its plus sign and spaces,
    // and a credit of 98.75 after a price of 1.25 means the account began with 100.00.
    ASSERT_TRUE(std::regex_match(
        answer.body, fields,
        std::regex(
            R"(<\?xml version="1\.0" encoding="windows-1250"\?><response><id>([0-9a-f]{12})</id>)"
            R"(<send_at>[0-9]{14}</send_at><recipient>420601234567</recipient>)"
            R"(<price>1\.25</price><credit>98\.75</credit></response>)")))
        << answer.body;
    const std::string id = fields[1];

    EXPECT_EQ(sandbox.Stop(), 0) << "no exit with status 0 on SIGTERM";
    EXPECT_FALSE(std::filesystem::exists(stateDir)) << stateDir;

    // Read after Stop(), when the program has ended and can add no more lines.
    const std::string log = sandbox.Errors();
    EXPECT_NE(log.find(" POST /apixml30/receiver 200 accepted id=" + id + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(kLogin), std::string::npos) << log;
    // The password is looked for both as typed and percent-encoded; the check for '?' below rules
    // out any logged query string.
    EXPECT_EQ(log.find("p&ss"), std::string::npos) << log;
    EXPECT_EQ(log.find("p%26ss"), std::string::npos) << log;
    EXPECT_EQ(log.find('?'), std::string::npos) << log;
    curl_global_cleanup();
}

TEST(SandboxSmokeTest, MakesAStateDirectoryOfItsOwnerAloneWhateverTheUmask) {
    const kalvex::test::ScratchDirectory parent;
    ASSERT_FALSE(parent.Path().empty());
    const std::filesystem::path stateDir = std::filesystem::path(parent.Path()) / "state";
    // A umask of 0 removes no permission bits, so the mode seen below is the one the program
    // chose. The umask belongs to the whole process and is put back once the child has been
    // started.
    const mode_t previous = umask(0);  // the child inherits it
    kalvex::test::RunningProgram sandbox(
        {KALVEX_SANDBOX_BINARY, "--port", "0", "--ui-port", "0", "--state-dir", stateDir.string()},
        {{"KALVEX_SANDBOX_ACCOUNTS", "kiwi:kiwi"}});
    umask(previous);
    ASSERT_TRUE(sandbox.ReadLine(kReadyWaitMs)) << "no ready line";
    struct stat made {};
    ASSERT_EQ(stat(stateDir.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0700u);
    EXPECT_EQ(sandbox.Stop(), 0);
    EXPECT_TRUE(std::filesystem::exists(stateDir / "ca.pem")) << "a --state-dir is kept";
}

}  // namespace
