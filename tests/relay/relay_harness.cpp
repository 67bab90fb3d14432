// Writing the relay's test configuration, starting and stopping kalvex-smsd,
// and its HTTP calls.
#include "relay_harness.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace kalvex::test {
namespace {

// libcurl may hand over a body in several pieces, so each one is appended to the string behind
// `target`. Returning less than the bytes offered would make libcurl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// libcurl passes one complete header line per call, line end included. The CR and LF are cut off,
// and the blank line that closes the headers, empty after that, is not stored. The status line
// arrives this way too and stays in the list.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* target) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (!line.empty()) {
        static_cast<std::vector<std::string>*>(target)->push_back(line);
    }
    // The count before trimming, since libcurl compares it with what it offered.
    return size * count;
}

void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before anything that follows.
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

}  // namespace

// Compares whole lines, value included, without regard to case: "Retry-After: 1" does not match a
// stored "Retry-After: 10".
bool HttpAnswer::HasHeader(const std::string& line) const {
    for (const std::string& header : headers) {
        if (strcasecmp(header.c_str(), line.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

HttpAnswer Http(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::string>& headers) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    // JSON unless a header of `headers` says otherwise ("Content-Type:" for none).
    bool typed = false;
    curl_slist* list = nullptr;
    for (const std::string& header : headers) {
        // The 13 characters are "content-type:" with its colon. A bare "Content-Type:" counts as
        // well: it suppresses the default below, and libcurl then leaves out the header it would
        // add for a body.
        typed = typed || strncasecmp(header.c_str(), "content-type:", 13) == 0;
        list = curl_slist_append(list, header.c_str());
    }
    if (!typed) {
        list = curl_slist_append(list, "Content-Type: application/json");
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Replaces just the method word, so a PUT can carry its body through CURLOPT_POSTFIELDS.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Bypasses proxies set in the environment, which could otherwise catch requests meant for the
    // local machine.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (!body.empty()) {
        // libcurl keeps this pointer without copying the text, so `body` has to live until the
        // transfer is over.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    // After a failed transfer `status` stays 0, which the crash test waits for as the sign that
    // the process is gone.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
}

// `done` is called before the deadline is looked at, so it runs at least once even with a zero
// timeout. The wait can overrun by one pause plus the time `done` itself takes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Relay::Relay(RelaySetup setup) : setup_(std::move(setup)) {
    WriteFile(setup_.dir + "/password", "kiwi\n");
    // A global key of the extra lines replaces the harness's own.
    auto own = [&](const std::string& key, const std::string& value) {
        // The key counts as given only in the spelling "key =" at the start of the text or right
        // after a newline: "port = 8080" drops the harness's "port = 0", while "port=8080" does
        // not.
        const std::string line = key + " =";
        const bool given = setup_.extraConfig.compare(0, line.size(), line) == 0 ||
                           setup_.extraConfig.find("\n" + line) != std::string::npos;
        return given ? std::string() : line + " " + value + "\n";
    };
    // The extra lines come last because they may open a [route ...] section; a global key written
    // after them would land in that section. Port 0 leaves the choice to the system, and Start()
    // learns it from the ready line.
    std::string config = own("listen", "127.0.0.1") + own("port", "0") +
                         "login = kiwi\npassword_file = " + setup_.dir +
                         "/password\ngateway = localhost:" + std::to_string(setup_.gatewayPort) +
                         "\nca_file = " + setup_.caFile + "\n" + own("database", Database()) +
                         setup_.extraConfig;
    WriteFile(ConfigFile(), config);
}

Relay::~Relay() {
    if (program_) {
        Kill();
    }
}

bool Relay::Start() {
    // The wrapper's words come first, so the wrapper is what gets executed and the relay's command
    // line becomes its arguments.
    std::vector<std::string> argv = setup_.wrapper;
    argv.push_back(setup_.program.empty() ? std::string(KALVEX_SMSD_PATH) : setup_.program);
    argv.emplace_back("--config");
    argv.push_back(ConfigFile());
    // Short waits, so that tries, reports and stalls take little test time.
    for (const char* word :
         {"--retry-first-ms", "200", "--retry-max-ms", "1000", "--report-first-ms", "200",
          "--report-max-ms", "1000", "--stall-timeout-s", "2"}) {
        argv.emplace_back(word);
    }
    // Placed after the defaults, so a test can repeat one of them with its own value, as with
    // --report-first-ms 3600000.
    argv.insert(argv.end(), setup_.args.begin(), setup_.args.end());
    program_ = std::make_unique<RunningProgram>(argv);
    const std::optional<std::string> line = program_->ReadLine(20000);
    // "kalvex-smsd ready port=<N>": the field read by its name.
    constexpr std::string_view kReady = "kalvex-smsd ready ";
    std::string port;
    if (line && line->compare(0, kReady.size(), kReady) == 0) {
        const std::size_t at = line->find(" port=");
        if (at != std::string::npos) {
            // For "kalvex-smsd ready port=40123", `at` is 17 and the digits start at 23. With no
            // space after them the length is huge and substr stops at the end of the line; with
            // another field following, it is 5.
            port = line->substr(at + 6, line->find(' ', at + 6) - (at + 6));
        }
    }
    // No line in time, a different line or one without a port all end here. The error output is
    // saved before the program object goes, so that Errors() can still explain the failed start.
    if (port.empty()) {
        program_->Kill();
        lastErrors_ = program_->Errors();
        program_.reset();
        return false;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(port));
    return true;
}

// Needs a running program. Standard error is read after the stop, so that it includes what was
// written while shutting down, and before the reset that discards its source. Start() may be
// called again afterwards, but the port can then differ.
int Relay::Stop() {
    const int status = program_->Stop();
    lastErrors_ = program_->Errors();
    program_.reset();
    return status;
}

void Relay::Kill() {
    program_->Kill();
    lastErrors_ = program_->Errors();
    program_.reset();
}

std::string Relay::Errors() {
    return program_ ? program_->Errors() : lastErrors_;
}

std::string Relay::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpAnswer Relay::Post(const nlohmann::json& body, const std::vector<std::string>& headers) {
    return Http("POST", Url("/api/v1/messages"), body.dump(), headers);
}

nlohmann::json Relay::Message(std::int64_t id) {
    const HttpAnswer answer = Http("GET", Url("/api/v1/messages/" + std::to_string(id)));
    return answer.status == 200 ? answer.Json() : nlohmann::json();
}

// On a timeout this returns the last view, which is in none of `states`, or null if the last
// request failed; callers therefore check the state themselves.
nlohmann::json Relay::WaitForState(std::int64_t id, const std::vector<std::string>& states,
                                   std::chrono::milliseconds timeout) {
    nlohmann::json last;
    WaitFor(
        [&] {
            last = Message(id);
            // A failed request gives null and counts as not there yet, so polling goes on.
            if (!last.is_object()) {
                return false;
            }
            for (const std::string& state : states) {
                if (last["state"] == state) {
                    return true;
                }
            }
            return false;
        },
        timeout);
    return last;
}

const std::vector<std::string> kSandboxArgs{"--delivery-delay-ms", "300", "--quiet"};

// A body that is not JSON parses to a discarded value, which is no object, and so gives 0 as well.
std::int64_t FirstId(const HttpAnswer& answer) {
    const nlohmann::json body = answer.Json();
    return body.is_object() && body["ids"].is_array() && !body["ids"].empty()
               ? body["ids"][0].get<std::int64_t>()
               : 0;
}

nlohmann::json FiringNotification(const std::string& name) {
    using nlohmann::json;
    // nlohmann::json turns a braced list into an object when each element is a pair starting with
    // a string. The additional braces around the alert make "alerts" an array of one object. The
    // fingerprint is the name, so two calls with the same name describe the same alert.
    return {{"version", "4"},
            {"status", "firing"},
            {"receiver", "sms"},
            {"groupKey", "{}:{alertname=\"" + name + "\"}"},
            {"groupLabels", {{"alertname", name}}},
            {"commonLabels", {{"alertname", name}, {"instance", "db1"}}},
            {"commonAnnotations", json::object()},
            {"externalURL", "http://am"},
            {"alerts",
             {{{"status", "firing"},
               {"labels", {{"alertname", name}, {"instance", "db1"}}},
               {"annotations", json::object()},
               {"startsAt", "2026-12-25T18:00:00Z"},
               {"endsAt", "0001-01-01T00:00:00Z"},
               {"generatorURL", ""},
               {"fingerprint", name}}}}};
}

StoppedGateway StopAfterStart(const std::string& stateDir) {
    // Port 0 picks a free port. Both values are read while the sandbox is alive, and it ends as
    // the function returns.
    const Sandbox first(0, kSandboxArgs, {}, stateDir);
    return {first.Port(), first.CaFile()};
}

nlohmann::json InboxMessages(const Sandbox& sandbox, const std::string& recipient) {
    std::string url = sandbox.UiUrl() + "api/v1/messages?limit=1000";
    if (!recipient.empty()) {
        url += "&recipient=" + recipient;
    }
    const HttpAnswer answer = Http("GET", url);
    const nlohmann::json list = answer.Json();
    // An answer that is not a JSON object gives an empty array, so a size of 0 does not prove that
    // the inbox is empty. Counts end at the limit of 1000.
    return list.is_object() ? list["messages"] : nlohmann::json::array();
}

}  // namespace kalvex::test
