// The curl program and Python making the same exchange.
#include "external_clients.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scratch_directory.h"
#include "subprocess.h"

namespace kalvex::bench {
namespace {

constexpr std::chrono::milliseconds kOneProgramLimit{20000};

// A string for curl's configuration file or for JSON: both take a double
// quoted string with backslash escapes.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// curl's configuration for the exchange, in files of the scratch directory
// (mode 0700), so the account never shows on a command line.
bool WriteCurlConfig(const Exchange& exchange, const std::string& dir) {
    const std::string bodyFile = dir + "/body.xml";
    const std::string configFile = dir + "/curl.conf";
    std::ofstream body(bodyFile, std::ios::binary);
    body << exchange.body;
    std::ofstream config(configFile);
    config << "url = " << Quoted(exchange.Url()) << "\n"
           << "http1.1\nsilent\nshow-error\n"
           << "write-out = \"\\n%{http_code}\"\n"
           << "header = \"Accept:\"\nheader = \"Expect:\"\n";
    for (const auto& [name, value] : exchange.headers) {
        if (name == "User-Agent") {
            config << "user-agent = " << Quoted(value) << "\n";
        } else {
            config << "header = " << Quoted(name + ": " + value) << "\n";
        }
    }
    config << "data-binary = " << Quoted("@" + bodyFile) << "\n";
    return static_cast<bool>(body.flush()) && static_cast<bool>(config.flush());
}

// The accepted answer followed by "\n200".
bool IsCurlSuccess(const std::string& output) {
    const std::string tail = "\n200";
    return output.size() > tail.size() &&
           output.compare(output.size() - tail.size(), tail.size(), tail) == 0 &&
           IsAcceptedAnswer(output.substr(0, output.size() - tail.size()));
}

std::string PythonInput(const Exchange& exchange, const Budget& budget, bool reuseContext) {
    std::ostringstream json;
    json << "{\"host\": " << Quoted(exchange.host) << ", \"port\": " << exchange.port
         << ", \"target\": " << Quoted(exchange.target) << ", \"body\": " << Quoted(exchange.body)
         << ", \"warmup\": " << budget.warmupCalls << ", \"calls\": " << budget.calls
         << ", \"seconds\": " << std::chrono::duration<double>(budget.time).count()
         << ", \"reuse_context\": " << (reuseContext ? "true" : "false") << ", \"headers\": [";
    const char* separator = "";
    for (const auto& [name, value] : exchange.headers) {
        json << separator << "[" << Quoted(name) << ", " << Quoted(value) << "]";
        separator = ", ";
    }
    json << "]}\n";
    return json.str();
}

}  // namespace

Samples MeasureCurlProgram(const Exchange& exchange, const Budget& budget,
                           const std::string& curlPath) {
    Samples samples;
    test::ScratchDirectory scratch;
    if (scratch.Path().empty() || !WriteCurlConfig(exchange, scratch.Path())) {
        return samples;
    }
    const std::vector<std::string> argv = {curlPath, "--disable", "-K",
                                           scratch.Path() + "/curl.conf"};
    for (int i = 0; i < budget.warmupCalls; ++i) {
        RunProcess(argv, "", kOneProgramLimit);
    }
    const auto deadline = std::chrono::steady_clock::now() + budget.time;
    for (int i = 0; i < budget.calls && std::chrono::steady_clock::now() < deadline; ++i) {
        const ProcessRun run = RunProcess(argv, "", kOneProgramLimit);
        samples.Add(run.wallMs, run.cpuMs, run.exitCode == 0 && IsCurlSuccess(run.output));
    }
    return samples;
}

Samples MeasureSmsProgram(const Budget& budget, const std::string& smsPath, long port) {
    Samples samples;
    test::ScratchDirectory scratch;
    const std::string configFile = scratch.Path() + "/sms.conf";
    {
        std::ofstream config(configFile);
        config << "login = " << kLogin << "\npassword = " << kPassword << "\n";
        if (scratch.Path().empty() || !config.flush()) {
            return samples;
        }
    }
    std::filesystem::permissions(
        configFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::vector<std::string> argv = {
        smsPath,    "send",      "--config",
        configFile, "--gateway", std::string(kHost) + ":" + std::to_string(port),
        kRecipient, kText};
    const std::string accepted = std::string(kRecipient) + " accepted id=";
    for (int i = 0; i < budget.warmupCalls; ++i) {
        RunProcess(argv, "", kOneProgramLimit);
    }
    const auto deadline = std::chrono::steady_clock::now() + budget.time;
    for (int i = 0; i < budget.calls && std::chrono::steady_clock::now() < deadline; ++i) {
        const ProcessRun run = RunProcess(argv, "", kOneProgramLimit);
        samples.Add(run.wallMs, run.cpuMs, run.exitCode == 0 && run.output.rfind(accepted, 0) == 0);
    }
    return samples;
}

PythonRun MeasurePythonHttpClient(const Exchange& exchange, const Budget& budget, bool reuseContext,
                                  const std::string& python, const std::string& script) {
    PythonRun result;
    const std::chrono::milliseconds limit = budget.time + std::chrono::seconds(30);
    const ProcessRun run =
        RunProcess({python, script}, PythonInput(exchange, budget, reuseContext), limit);
    if (!run.started || run.exitCode != 0) {
        result.problem = run.timedOut ? "timed out" : "did not run";
        return result;
    }
    // One line per measured call: wall ms, CPU ms, 1 when the answer was
    // accepted, 1 when the TLS session was resumed.
    std::istringstream lines(run.output);
    double wall = 0.0;
    double cpu = 0.0;
    int ok = 0;
    int resumed = 0;
    while (lines >> wall >> cpu >> ok >> resumed) {
        result.samples.Add(wall, cpu, ok == 1);
        result.resumed += resumed == 1 ? 1 : 0;
    }
    if (result.samples.Calls() == 0 && budget.calls > 0) {
        result.problem = "printed no calls";
    }
    return result;
}

}  // namespace kalvex::bench
