// One run of the real KalvexSandbox program: it is started on an ephemeral
// port, announces itself on stdout, accepts one message over verified HTTPS,
// and stops with status 0 on SIGTERM.
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char kLogin[] = "smoke-login";
// Characters that the query must carry percent-encoded.
constexpr char kPassword[] = "p&ss w#rd%1+";
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                           "ALL_PROXY",  "all_proxy",   "NO_PROXY"};
// Bounds only so that a broken sandbox fails the test instead of hanging it.
constexpr int kReadyWaitMs = 60000;
constexpr int kExitWaitMs = 60000;

// A file descriptor closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// The environment of this process without the proxy variables and with
// `extra` ("NAME=value") added.
std::vector<std::string> ChildEnvironment(const std::string& extra) {
    std::vector<std::string> result;
    const std::string extraName = extra.substr(0, extra.find('=') + 1);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        bool dropped = variable.rfind(extraName, 0) == 0;
        for (const char* proxy : kProxyVariables) {
            dropped = dropped || variable.rfind(std::string(proxy) + "=", 0) == 0;
        }
        if (!dropped) {
            result.push_back(variable);
        }
    }
    result.push_back(extra);
    return result;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The sandbox as a child process with its stdout and stderr on pipes; killed
// when it goes unless Terminate() has collected it.
class SandboxProcess {
  public:
    SandboxProcess(std::vector<std::string> arguments, const std::string& extraEnvironment) {
        int out[2];
        int err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            throw std::runtime_error("pipe failed");
        }
        stdout_ = std::make_unique<Fd>(out[0]);
        stderr_ = std::make_unique<Fd>(err[0]);
        Fd outWrite(out[1]);
        Fd errWrite(err[1]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);

        arguments.insert(arguments.begin(), KALVEX_SANDBOX_BINARY);
        std::vector<std::string> environment = ChildEnvironment(extraEnvironment);
        std::vector<char*> argv = Pointers(arguments);
        std::vector<char*> envp = Pointers(environment);
        const int error =
            posix_spawn(&pid_, KALVEX_SANDBOX_BINARY, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error(std::string("cannot start the sandbox: ") +
                                     std::strerror(error));
        }
    }

    ~SandboxProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    // The first line of stdout without its newline; nullopt when stdout ends first.
    std::optional<std::string> ReadLine() {
        std::string line;
        char c = 0;
        while (true) {
            pollfd ready{stdout_->Get(), POLLIN, 0};
            if (poll(&ready, 1, kReadyWaitMs) != 1 || read(stdout_->Get(), &c, 1) != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
    }

    // Sends SIGTERM and returns the wait status, or nullopt when the process
    // has not ended within kExitWaitMs (it is then killed). The end is seen
    // as the end of its stderr, which is collected on the way.
    std::optional<int> Terminate() {
        kill(pid_, SIGTERM);
        char buffer[4096];
        while (true) {
            pollfd readable{stderr_->Get(), POLLIN, 0};
            if (poll(&readable, 1, kExitWaitMs) != 1) {
                return std::nullopt;
            }
            const ssize_t count = read(stderr_->Get(), buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            stderrText_.append(buffer, static_cast<std::size_t>(count));
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    // What the process wrote to stderr up to Terminate().
    const std::string& Stderr() const { return stderrText_; }

  private:
    pid_t pid_ = -1;
    std::string stderrText_;
    std::unique_ptr<Fd> stdout_;
    std::unique_ptr<Fd> stderr_;
};

std::string Escape(CURL* curl, const std::string& text) {
    char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
    std::string result = escaped;
    curl_free(escaped);
    return result;
}

size_t Collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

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
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; Kalvex Sender; Windows)");
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

TEST(SandboxSmokeTest, AcceptsAMessageOverVerifiedHttpsAndStopsOnSigterm) {
    for (const char* proxy : kProxyVariables) {
        unsetenv(proxy);
    }
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);

    SandboxProcess sandbox(
        {"--port", "0", "--ui-port", "0"},
        std::string("KALVEX_SANDBOX_ACCOUNTS=other:x,") + kLogin + ":" + kPassword);
    const std::optional<std::string> ready = sandbox.ReadLine();
    ASSERT_TRUE(ready) << "no ready line";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        *ready, match,
        std::regex(
            "kalvex-sandbox ready port=([0-9]+) ca=(/\\S+) ui=http://127\\.0\\.0\\.1:[0-9]+/")))
        << *ready;
    const std::string port = match[1];
    const std::string caFile = match[2];
    const std::filesystem::path stateDir = std::filesystem::path(caFile).parent_path();
    struct stat key {};
    ASSERT_EQ(stat((stateDir / "server.key").c_str(), &key), 0);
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
    ASSERT_TRUE(std::regex_match(
        answer.body, fields,
        std::regex(
            R"(<\?xml version="1\.0" encoding="windows-1250"\?><response><id>([0-9a-f]{12})</id>)"
            R"(<send_at>[0-9]{14}</send_at><recipient>420601234567</recipient>)"
            R"(<price>1\.25</price><credit>98\.75</credit></response>)")))
        << answer.body;
    const std::string id = fields[1];

    const std::optional<int> status = sandbox.Terminate();
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_FALSE(std::filesystem::exists(stateDir)) << stateDir;

    const std::string log = sandbox.Stderr();
    EXPECT_NE(log.find(" POST /apixml30/receiver 200 accepted id=" + id + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(kLogin), std::string::npos) << log;
    EXPECT_EQ(log.find("p&ss"), std::string::npos) << log;
    EXPECT_EQ(log.find("p%26ss"), std::string::npos) << log;
    EXPECT_EQ(log.find('?'), std::string::npos) << log;
    curl_global_cleanup();
}

}  // namespace

namespace {

TEST(SandboxSmokeTest, MakesAStateDirectoryOfItsOwnerAloneWhateverTheUmask) {
    const std::filesystem::path parent =
        std::filesystem::temp_directory_path() / ("kalvex-smoke-state-" + std::to_string(getpid()));
    const std::filesystem::path stateDir = parent / "state";
    std::filesystem::remove_all(parent);
    const mode_t previous = umask(0);  // the child inherits it
    std::optional<SandboxProcess> sandbox;
    sandbox.emplace(
        std::vector<std::string>{"--port", "0", "--ui-port", "0", "--state-dir", stateDir.string()},
        "KALVEX_SANDBOX_ACCOUNTS=kiwi:kiwi");
    umask(previous);
    ASSERT_TRUE(sandbox->ReadLine()) << "no ready line";
    struct stat made {};
    ASSERT_EQ(stat(stateDir.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0700u);
    const std::optional<int> status = sandbox->Terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(std::filesystem::exists(stateDir / "ca.pem")) << "a --state-dir is kept";
    std::filesystem::remove_all(parent);
}

}  // namespace
