// kalvex-sms: text messages from scripts, cron and monitoring systems. The
// argument parser and the loop over recipients; the units beside it hold the
// settings, the text, the outcome and the output.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "communicator.h"
#include "input_text.h"
#include "outcome.h"
#include "output.h"
#include "result_codes.h"
#include "settings.h"

namespace kalvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelp =
    "Usage: kalvex-sms send [options] RECIPIENT[,RECIPIENT...] [TEXT | -]\n"
    "       kalvex-sms status [options] ID\n"
    "       kalvex-sms -h | --help | --version\n"
    "Sends a text message (TEXT absent or \"-\": standard input) or shows a delivery\n"
    "report. Login and password: KALVEX_LOGIN, KALVEX_PASSWORD or the config file.\n"
    "  --gateway HOST[:PORT]  gateway (KALVEX_GATEWAY)   --ca-file FILE  CAs to trust\n"
    "  --config FILE          key = value file (KALVEX_CONFIG, default\n"
    "                         ~/.config/kalvex/sms.conf, then /etc/kalvex/sms.conf)\n"
    "  --wait[=SECONDS]       wait for the delivery report (300 s), asking\n"
    "  --interval SECONDS     every SECONDS (5)          --timeout SECONDS  each try\n"
    "  --json                 JSON Lines on stdout   -q, --quiet  nothing on stdout\n"
    "  --dry-run              show what would be sent; needs no login\n"
    "  --retry N              retry up to N times (0) while nothing was sent, waiting\n"
    "  --retry-delay SECONDS  (10) between tries\n"
    "  --charset NAME         the input's character set (UTF-8)\n"
    "  --strict               refuse characters Windows-1250 cannot hold\n"
    "Exit status: 0 every message accepted (--wait: delivered)\n"
    "  1 refused or not delivered    2 --wait ran out, report not final\n"
    "  3 HTTP error status           4 not sent, nothing left: a retry is safe\n"
    "  5 outcome unknown: a retry may send twice\n"
    "  64 command line   65 text, charset or recipient   78 configuration or login\n"
    "With several recipients, the highest of 0 to 5. See kalvex-sms(1).\n";

constexpr double kMaxSeconds = 7 * 24 * 3600.0;
constexpr std::size_t kMaxRecipientLength = 40;
constexpr std::size_t kMaxIdLength = 64;

// The options of both subcommands.
struct Options {
    SettingOptions settings;
    std::string wait;  // "" without --wait, else the seconds
    double interval = 5;
    long timeout = 0;  // 0: the library's limits
    bool json = false;
    bool quiet = false;
    bool dryRun = false;
    int retry = 0;
    double retryDelay = 10;
    std::string charset = "UTF-8";
    bool strict = false;
    bool help = false;
    std::vector<std::string> arguments;  // the positional ones
};

class UsageError {
  public:
    UsageError(int status, std::string message) : status_(status), message_(std::move(message)) {}
    int Status() const { return status_; }
    const std::string& Message() const { return message_; }

  private:
    int status_;
    std::string message_;
};

void SleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Clock::time_point After(Clock::time_point from, double seconds) {
    return from +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<double> ParseSeconds(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value) || value < 0 || value > kMaxSeconds) {
        return std::nullopt;
    }
    return value;
}

// The comma-separated list, blanks around entries dropped; every entry is a
// number (digits, a leading "+", blanks, "-", "(", ")").
std::vector<std::string> ParseRecipients(const std::string& list) {
    std::vector<std::string> recipients;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string raw =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t first = raw.find_first_not_of(" \t");
        if (first == std::string::npos) {
            throw UsageError(kExitUsage, "empty recipient in '" + list + "'");
        }
        const std::string entry = raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
        const bool digits = entry.find_first_of("0123456789") != std::string::npos;
        const bool allowed = entry.find_first_not_of("0123456789+ -()") == std::string::npos &&
                             entry.find('+', 1) == std::string::npos;
        if (!digits || !allowed || entry.size() > kMaxRecipientLength) {
            throw UsageError(kExitData,
                             "unusable recipient '" + entry + "': expected a telephone number");
        }
        recipients.push_back(entry);
        if (comma == std::string::npos) {
            return recipients;
        }
        start = comma + 1;
    }
}

// One run of the program with its parsed options.
class Sender {
  public:
    Sender(const Options& options, const Settings& settings, GatewayTarget target)
        : options_(options),
          settings_(settings),
          target_(std::move(target)),
          output_(options.quiet  ? OutputMode::kQuiet
                  : options.json ? OutputMode::kJson
                                 : OutputMode::kText,
                  settings.password) {}

    Output& Out() { return output_; }

    int Send(const std::vector<std::string>& recipients, const std::string& text);
    int Status(const std::string& id);

  private:
    struct Waiting {
        MessageReport report;
        Clock::time_point deadline;
        Clock::time_point next;
        bool answered = false;  // a query got the gateway's answer
    };

    void SendOne(MessageReport& report, const std::string& text);
    // One delivery query for `waiting`; true when its report is final.
    bool Query(Waiting& waiting);
    // Polls every message of `waiting` until final or out of time, writing
    // each one's lines as it ends; returns the highest exit status.
    int WaitForReports(std::vector<Waiting> waiting, bool failureEndsStatus);
    // The delivery line and JSON object of a message whose wait ended.
    void Finish(const MessageReport& report);
    bool Waits() const { return !options_.wait.empty(); }

    const Options& options_;
    const Settings& settings_;
    GatewayTarget target_;
    Output output_;
};

void Sender::SendOne(MessageReport& report, const std::string& text) {
    for (int attempt = 0;; ++attempt) {
        Communicator communicator(target_);
        SmsInfo info;
        report.code =
            communicator.Send(settings_.login, settings_.password, report.recipient, text, &info);
        report.result = SendResult(report.code, communicator.Transfer().requestSent);
        report.info = info;
        report.written = report.code == kOk ? kFieldId | kFieldSendAt | kFieldRecipient |
                                                  kFieldPrice | kFieldCredit
                                            : kFieldError;
        report.reason.clear();
        if (report.result == Result::kNotSent || report.result == Result::kUnknown) {
            report.reason = FailureReason(communicator.Transfer(), communicator.Diagnostic());
        }
        if (report.result != Result::kNotSent || attempt >= options_.retry) {
            return;
        }
        char delay[32];
        std::snprintf(delay, sizeof delay, "%g", options_.retryDelay);
        output_.Notice(report.recipient + " not sent: " + report.reason + "; retry " +
                       std::to_string(attempt + 1) + " of " + std::to_string(options_.retry) +
                       " in " + delay + " s");
        SleepSeconds(options_.retryDelay);
    }
}

bool Sender::Query(Waiting& waiting) {
    MessageReport& report = waiting.report;
    for (int attempt = 0;; ++attempt) {
        Communicator communicator(target_);
        SmsInfo answer;
        report.code = communicator.GetDeliveryReport(settings_.login, settings_.password,
                                                     report.info.id, &answer);
        const Result result =
            DeliveryResult(report.code, communicator.Transfer().requestSent, answer.status);
        if (report.code == kOk) {
            waiting.answered = true;
            report.result = result;
            report.reason.clear();
            report.info.status = answer.status;
            report.written |= kFieldStatus;
            if (answer.status == "1") {
                report.info.timestamp = answer.timestamp;
                report.written |= kFieldTimestamp;
            }
            if (!answer.error.empty()) {
                report.info.error = answer.error;
                report.written |= kFieldError;
            }
            return result != Result::kPending;
        }
        report.info.error = answer.error;
        report.written |= kFieldError;
        report.reason = result == Result::kHttpError
                            ? ""
                            : FailureReason(communicator.Transfer(), communicator.Diagnostic());
        if (!Waits() && result == Result::kNotSent && attempt < options_.retry) {
            SleepSeconds(options_.retryDelay);
            continue;
        }
        if (!waiting.answered || !Waits()) {
            report.result = result;
        }
        if (Waits()) {
            const std::string why = result == Result::kHttpError
                                        ? "http error " + std::to_string(report.code)
                                        : report.reason;
            output_.Notice("delivery query for " + Windows1250ToUtf8(report.info.id) +
                           " failed: " + why + "; asking again");
        }
        return false;
    }
}

void Sender::Finish(const MessageReport& report) {
    output_.DeliveryLine(report);
    output_.JsonObject(report);
}

int Sender::WaitForReports(std::vector<Waiting> waiting, bool failureEndsStatus) {
    int status = 0;
    while (!waiting.empty()) {
        auto soonest = std::min_element(
            waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
                return std::min(a.next, a.deadline) < std::min(b.next, b.deadline);
            });
        const Clock::time_point at = std::min(soonest->next, soonest->deadline);
        std::this_thread::sleep_until(at);
        const bool final = Query(*soonest);
        if (final || at >= soonest->deadline) {
            MessageReport& report = soonest->report;
            if (!final && (soonest->answered || !failureEndsStatus)) {
                report.result = Result::kPending;
            }
            Finish(report);
            status = std::max(status, ExitStatusOf(report.result));
            waiting.erase(soonest);
            continue;
        }
        soonest->next = After(at, options_.interval);
    }
    return status;
}

int Sender::Send(const std::vector<std::string>& recipients, const std::string& text) {
    int status = 0;
    std::vector<Waiting> waiting;
    for (const std::string& recipient : recipients) {
        MessageReport report;
        report.recipient = recipient;
        SendOne(report, text);
        const bool waits = Waits() && report.result == Result::kAccepted;
        output_.SendLine(report);
        if (!waits) {
            output_.JsonObject(report);
            status = std::max(status, ExitStatusOf(report.result));
            continue;
        }
        const Clock::time_point now = Clock::now();
        waiting.push_back({report, After(now, *ParseSeconds(options_.wait)),
                           After(now, options_.interval), false});
    }
    return std::max(status, WaitForReports(std::move(waiting), false));
}

int Sender::Status(const std::string& id) {
    Waiting one;
    one.report.info.id = id;
    const Clock::time_point now = Clock::now();
    one.next = now;
    one.deadline = After(now, Waits() ? *ParseSeconds(options_.wait) : 0.0);
    return WaitForReports({one}, true);
}

Settings SettingsOrThrow(const Options& options, bool needCredentials) {
    const LoadedSettings loaded =
        LoadSettings(options.settings, ProcessEnvironment(), needCredentials);
    if (!loaded.settings) {
        throw UsageError(loaded.error.exitStatus, loaded.error.message);
    }
    return *loaded.settings;
}

// The built-in target aimed as the settings say, within --timeout.
GatewayTarget TargetOf(const Settings& settings, const Options& options) {
    GatewayTarget target = TargetFor(settings, GatewayTarget::BuiltIn());
    if (options.timeout > 0) {
        target.totalTimeoutSeconds = options.timeout;
        target.connectTimeoutSeconds = std::min(target.connectTimeoutSeconds, options.timeout);
        target.stallTimeoutSeconds = std::min(target.stallTimeoutSeconds, options.timeout);
    }
    return target;
}

std::string ReadText(const Options& options, Output& notices) {
    std::string bytes;
    if (options.arguments.size() < 2 || options.arguments[1] == "-") {
        if (isatty(STDIN_FILENO) == 1) {
            notices.Notice("reading the text from the terminal; end it with Ctrl-D");
        }
        std::string problem;
        const std::optional<std::string> input = ReadInputText(0, problem);
        if (!input) {
            throw UsageError(kExitData, problem);
        }
        bytes = *input;
    } else {
        bytes = options.arguments[1];
    }
    return bytes;
}

int RunSend(const Options& options, Output& early) {
    if (options.arguments.empty()) {
        throw UsageError(kExitUsage, "send needs a RECIPIENT");
    }
    if (options.arguments.size() > 2) {
        throw UsageError(kExitUsage, "send takes RECIPIENT and one TEXT (quote the text)");
    }
    const std::vector<std::string> recipients = ParseRecipients(options.arguments[0]);
    std::string problem;
    const std::optional<ConvertedText> text =
        ConvertText(ReadText(options, early), options.charset, options.strict, problem);
    if (!text) {
        throw UsageError(kExitData, problem);
    }
    const Settings settings = SettingsOrThrow(options, !options.dryRun);
    if (text->replaced > 0) {
        early.Notice(std::to_string(text->replaced) + " character" +
                     (text->replaced == 1 ? "" : "s") +
                     " that Windows-1250 cannot hold replaced by plain forms or \"?\" "
                     "(--strict refuses them)");
    }
    Sender sender(options, settings, TargetOf(settings, options));
    if (options.dryRun) {
        const GatewayText gatewayText =
            AsTheGatewayReadsIt(Communicator::PrepareText(text->windows1250));
        for (const std::string& recipient : recipients) {
            MessageReport report;
            report.recipient = recipient;
            report.result = Result::kDryRun;
            report.dryRunText = gatewayText.utf8;
            report.dryRunLength = gatewayText.characters;
            sender.Out().SendLine(report);
            sender.Out().JsonObject(report);
        }
        return 0;
    }
    return sender.Send(recipients, text->windows1250);
}

int RunStatus(const Options& options) {
    if (options.arguments.size() != 1) {
        throw UsageError(kExitUsage, "status takes exactly one ID");
    }
    const std::string& id = options.arguments[0];
    if (id.empty() || id.size() > kMaxIdLength ||
        std::any_of(id.begin(), id.end(), [](char c) { return c <= ' ' || c > '~'; })) {
        throw UsageError(kExitUsage, "unusable message id");
    }
    const Settings settings = SettingsOrThrow(options, true);
    Sender sender(options, settings, TargetOf(settings, options));
    return sender.Status(id);
}

void AddCommonOptions(CLI::App& command, Options& options) {
    command.set_help_flag();
    command.add_flag("-h,--help", options.help);
    command.add_option("--gateway", options.settings.gateway);
    command.add_option("--ca-file", options.settings.caFile);
    command.add_option("--config", options.settings.config);
    // A flag, so that "--wait 600000001" never takes a recipient for seconds:
    // a value goes only with "=".
    command.add_flag("--wait{300}", options.wait);
    command.add_option("--interval", options.interval);
    command.add_option("--timeout", options.timeout)->check(CLI::Range(1L, 3600L));
    command.add_flag("--json", options.json);
    command.add_flag("--quiet,-q", options.quiet);
    command.add_option("--retry", options.retry)->check(CLI::Range(0, 100));
    command.add_option("--retry-delay", options.retryDelay);
    command.add_option("arguments", options.arguments);
}

int Run(int argc, char** argv) {
    // Everything after "--" is positional (this CLI11 version does not
    // pass "--" through to a subcommand).
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> afterDashes;
    const auto dashes = std::find(args.begin(), args.end(), "--");
    if (dashes != args.end()) {
        afterDashes.assign(dashes + 1, args.end());
        args.erase(dashes, args.end());
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first

    Options options;
    bool help = false;
    bool version = false;
    CLI::App app("kalvex-sms");
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.require_subcommand(0, 1);
    CLI::App* send = app.add_subcommand("send");
    CLI::App* status = app.add_subcommand("status");
    AddCommonOptions(*send, options);
    AddCommonOptions(*status, options);
    send->add_flag("--dry-run", options.dryRun);
    send->add_option("--charset", options.charset);
    send->add_flag("--strict", options.strict);
    Output early(OutputMode::kText, "");
    try {
        app.parse(args);
    } catch (const CLI::ParseError& error) {
        early.Error(std::string(error.what()) + " (see kalvex-sms --help)");
        return kExitUsage;
    }
    if (help || options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (version) {
        std::printf("kalvex-sms %s\n", KALVEX_SMS_VERSION);
        return 0;
    }
    options.arguments.insert(options.arguments.end(), afterDashes.begin(), afterDashes.end());
    try {
        if (options.json && options.quiet) {
            options.json = false;
        }
        if (!options.wait.empty() && !ParseSeconds(options.wait)) {
            throw UsageError(kExitUsage, "--wait=SECONDS needs a number of seconds");
        }
        if (!(options.interval > 0 && options.interval <= kMaxSeconds) ||
            !(options.retryDelay >= 0 && options.retryDelay <= kMaxSeconds)) {
            throw UsageError(kExitUsage, "--interval and --retry-delay need a number of seconds");
        }
        Output quietAware(options.quiet ? OutputMode::kQuiet : OutputMode::kText, "");
        if (send->parsed()) {
            return RunSend(options, quietAware);
        }
        if (status->parsed()) {
            return RunStatus(options);
        }
        throw UsageError(kExitUsage, "a command is needed: send or status (see kalvex-sms --help)");
    } catch (const UsageError& error) {
        early.Error(error.Message());
        return error.Status();
    }
}

}  // namespace
}  // namespace kalvex::cli

int main(int argc, char** argv) {
    try {
        return kalvex::cli::Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kalvex-sms: %s\n", error.what());
        return 5;
    }
}
