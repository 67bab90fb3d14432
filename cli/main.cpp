// kalvex-sms: text messages from scripts, cron and monitoring systems. The
// argument parser and the loop over recipients; the units beside it hold the
// settings, the text, the outcome and the output.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>
#include <vector>

#include "communicator.h"
#include "exit_status.h"
#include "gateway_setting.h"
#include "gateway_text.h"
#include "input_text.h"
#include "output.h"
#include "recipient.h"
#include "relay_handoff.h"
#include "result_codes.h"
#include "settings.h"
#include "sms_length.h"

namespace kalvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The defaults in parentheses are copies of values set elsewhere: 300 in AddCommonOptions, and 5,
// 0, 10 and UTF-8 in Options. The exit statuses likewise repeat what the code returns. A change to
// either has to be made here as well, since nothing ties the two together.
constexpr const char* kHelp =
    "Usage: kalvex-sms send [options] RECIPIENT[,RECIPIENT...] [TEXT | -]\n"
    "       kalvex-sms status [options] ID\n"
    "       kalvex-sms -h | --help | --version\n"
    "Sends a text message (TEXT absent or \"-\": stdin) or shows a delivery report.\n"
    "Login, password: KALVEX_LOGIN, KALVEX_PASSWORD[_FILE] or the config file.\n"
    "  --gateway HOST[:PORT]  or [IPv6]:PORT          --ca-file FILE  CAs to trust\n"
    "  --config FILE          (~/.config/kalvex/sms.conf, then /etc/kalvex/sms.conf)\n"
    "  --wait[=SECONDS]       for the report (300)   --interval SECONDS  asking (5)\n"
    "  --timeout SECONDS      each try               --max-time SECONDS  whole run\n"
    "  --retry N              what was not sent (0)  --retry-delay SECONDS  (10)\n"
    "  --json                 JSON Lines   -q, --quiet  no stdout   -v, --verbose\n"
    "  --dry-run              text, length, parts    --max-parts N  refuse longer\n"
    "  --charset NAME         of the input (UTF-8)   --strict  refuse non-CP1250\n"
    "  --relay URL            hand it to kalvex-smsd: 0 once queued, 4 unreachable\n"
    "Exit status: 0 accepted (--wait, status: delivered)\n"
    "  1 refused (status: or not delivered: the gateway's text says which)\n"
    "  2 report not final (--wait ran out)    3 HTTP error status\n"
    "  4 not sent, nothing left this machine: a retry is safe\n"
    "  5 outcome unknown: the message may have gone out; a retry may send it twice\n"
    "  6 partly sent: send again only to the recipients whose lines say not sent\n"
    "  7 status query failed, nothing sent: ask again    74 output not written\n"
    "  64 command line   65 text, charset or recipient   78 configuration or login\n"
    "See kalvex-sms(1).\n";

// One week, 604800 seconds. It is the upper limit for the time options given as fractions of a
// second and also what RunDeadline::Left returns for an unbounded run, so sums of time points and
// durations stay far from overflowing the clock.
constexpr double kMaxSeconds = 7 * 24 * 3600.0;
constexpr std::size_t kMaxIdLength = 64;

// The options of both subcommands.
struct Options {
    // Handed as a block to LoadSettings, which combines it with the environment; the rest of this
    // struct is read by the code below.
    SettingOptions settings;
    // Kept as text so that an absent option differs from "--wait=0". CheckOptions proves that a
    // non-empty value parses, which is why later code dereferences ParseSeconds(wait) without a
    // test.
    std::string wait;  // "" without --wait, else the seconds
    double interval = 5;
    long timeout = 0;  // 0: the library's limits
    bool json = false;
    bool quiet = false;
    bool dryRun = false;
    // Counts further tries after the first one: 2 allows three exchanges per recipient, 0 just
    // one.
    int retry = 0;
    double retryDelay = 10;
    std::string charset = "UTF-8";
    bool strict = false;
    std::optional<double> maxTime;  // --max-time: the whole run's bound
    int maxParts = 0;               // 0: no bound
    bool verbose = false;
    std::string relay;  // --relay URL: hand the message to kalvex-smsd
    bool help = false;
    std::vector<std::string> arguments;  // the positional ones
};

// Carries an exit status and its message from the checks up to Run, which prints the one and
// returns the other. It does not derive from std::exception, so the handler in main would not
// catch it; it has to be thrown inside Run's second try block.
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

// The cast turns fractional seconds into whole clock ticks, dropping what is finer than a tick.
// Callers pass values already limited to kMaxSeconds, so the conversion cannot overflow.
Clock::time_point After(Clock::time_point from, double seconds) {
    return from +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<double> ParseSeconds(const std::string& text) {
    // Without this test an empty string would pass as 0, because strtod then stops at the
    // terminating zero without having read a number.
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole string must be used up, so "5s" is refused at the "s". strtod also understands
    // "inf" and "nan"; the isfinite test turns both away.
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
        // The last entry runs to the end of the list. With "601,602" the first round takes three
        // characters from 0, the second starts at 4 and finds no comma. A trailing comma leaves
        // start at the list's length, where substr yields an empty entry that is refused below.
        const std::string raw =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string entry = messaging::TrimmedRecipient(raw);
        if (entry.empty()) {
            throw UsageError(kExitUsage, "empty recipient in '" + list + "'");
        }
        const std::string problem = messaging::RecipientProblem(entry);
        // An empty entry counts as a malformed command line, a badly formed number as bad data,
        // hence the two exit statuses. Either one ends the run before any recipient is served,
        // because the whole list is parsed first.
        if (!problem.empty()) {
            throw UsageError(kExitData, problem);
        }
        recipients.push_back(entry);
        if (comma == std::string::npos) {
            return recipients;
        }
        start = comma + 1;
    }
}

// The end of the whole run, when --max-time gives one.
class RunDeadline {
  public:
    // Without an end the run is unbounded: Left stays at kMaxSeconds and Cap returns its argument
    // unchanged.
    RunDeadline() = default;
    explicit RunDeadline(double seconds) : end_(After(Clock::now(), seconds)) {}

    bool Bounded() const { return end_.has_value(); }
    // Seconds left; a large number without a bound.
    double Left() const {
        if (!end_) {
            return kMaxSeconds;
        }
        // Clamped at zero, so that a passed end gives a zero sleep in Pause and fails the
        // comparison in TimeForAnExchange.
        return std::max(0.0, std::chrono::duration<double>(*end_ - Clock::now()).count());
    }
    // The earlier of `at` and the end.
    Clock::time_point Cap(Clock::time_point at) const { return end_ ? std::min(at, *end_) : at; }

  private:
    std::optional<Clock::time_point> end_;
};

// One exchange must be given at least this long; with less left of
// --max-time none is started.
constexpr double kShortestExchangeSeconds = 1.0;

// One run of the program with its parsed options.
class Sender {
  public:
    // options and settings are kept as references and must outlive this object; RunSend and
    // RunStatus therefore declare their Settings before the Sender. The target and the deadline
    // are held by value.
    Sender(const Options& options, const Settings& settings, GatewayTarget target,
           RunDeadline deadline)
        : options_(options),
          settings_(settings),
          target_(std::move(target)),
          deadline_(deadline),
          output_(options.quiet  ? OutputMode::kQuiet
                  : options.json ? OutputMode::kJson
                                 : OutputMode::kText,
                  settings.password) {}

    Output& Out() { return output_; }

    int Send(const std::vector<std::string>& recipients, const std::string& text,
             const messaging::SmsLength& length);
    int Status(const std::string& id);
    // 74, with a line on standard error naming what went out, when a write
    // to standard output failed; else `status`.
    int Checked(int status);

  private:
    // A message accepted by the gateway, or named to the status command, whose delivery report is
    // being asked for. `next` is when the next query is due and `deadline` when the wait for this
    // message ends; each message has its own pair.
    struct Waiting {
        MessageReport report;
        Clock::time_point deadline;
        Clock::time_point next;
        bool answered = false;  // a query got the gateway's answer
    };

    // The target of an exchange that must end within what is left of the run.
    GatewayTarget TargetNow() const;
    // An unbounded run passes this test at any time, as Left then returns a week. With --max-time,
    // 1.0 second left still starts an exchange and 0.9 does not.
    bool TimeForAnExchange() const { return deadline_.Left() >= kShortestExchangeSeconds; }
    // Sleeps `seconds`, but never beyond the end of the run.
    void Pause(double seconds) const;

    void SendOne(MessageReport& report, const std::string& text);
    // One delivery query for `waiting`; true when its report is final.
    bool Query(Waiting& waiting);
    // Polls every message of `waiting` until final or out of time, writing
    // each one's lines as it ends, and adds how each ended to `ends`.
    void WaitForReports(std::vector<Waiting> waiting, bool failureEndsStatus,
                        std::vector<RecipientEnd>& ends);
    // The delivery line and JSON object of a message whose wait ended.
    void Finish(const MessageReport& report);
    bool Waits() const { return !options_.wait.empty(); }

    const Options& options_;
    const Settings& settings_;
    GatewayTarget target_;
    RunDeadline deadline_;
    Output output_;
    std::vector<std::string> accepted_;  // "RECIPIENT id=ID" of every accepted message
};

GatewayTarget Sender::TargetNow() const {
    GatewayTarget target = target_;
    if (deadline_.Bounded()) {
        // Whole seconds, rounded down: 7.9 left gives limits of at most 7. The floor of 1 covers a
        // Left that slipped just under a second since the caller's check and would otherwise be
        // cut to 0.
        const long left = std::max(1L, static_cast<long>(deadline_.Left()));
        // The remaining time can only shorten the limits set by TargetOf, never extend them.
        // Working on a copy keeps target_ intact for the next exchange.
        target.totalTimeoutSeconds = std::min(target.totalTimeoutSeconds, left);
        target.connectTimeoutSeconds = std::min(target.connectTimeoutSeconds, left);
        target.stallTimeoutSeconds = std::min(target.stallTimeoutSeconds, left);
    }
    return target;
}

void Sender::Pause(double seconds) const {
    SleepSeconds(std::min(seconds, deadline_.Left()));
}

// Sends to one recipient, trying again while the verdict says nothing was sent and --retry allows
// it. Each try overwrites the result, so the report describes the last exchange made. It returns
// nothing: Send reads the outcome from result and resendSafe in the report.
void Sender::SendOne(MessageReport& report, const std::string& text) {
    for (int attempt = 0;; ++attempt) {
        if (!TimeForAnExchange()) {
            // If no try was made, the report has to be filled in here and counts as not sent.
            // After an earlier try its result stands, and only the reason gains a note that the
            // promised retry did not take place.
            if (attempt == 0) {
                report.result = Result::kNotSent;
                report.resendSafe = true;
                report.code = kSendFailed;
                report.reason = "--max-time ran out before it was sent";
            } else {
                report.reason += "; --max-time ran out before a retry";
            }
            return;
        }
        // A fresh object for each try, so that the limits match the time now left and Transfer()
        // describes this exchange alone.
        Communicator communicator(TargetNow());
        SmsInfo info;
        report.code =
            communicator.Send(settings_.login, settings_.password, report.recipient, text, &info);
        if (options_.verbose) {
            output_.Steps("send to " + report.recipient + ", try " + std::to_string(attempt + 1),
                          communicator.Transfer());
        }
        const messaging::SendVerdict verdict =
            messaging::ClassifySend(report.code, communicator.Transfer().requestSent, info);
        report.result = SendResult(verdict);
        // This flag governs the retry below, the list of recipients to send to again and the
        // partly-sent status. It must be true for no outcome in which the message could have
        // reached the gateway, or somebody may get it twice.
        report.resendSafe = verdict.outcome == messaging::SendOutcome::kNotSent;
        report.info = info;
        // Records which fields of info this answer filled: the message's data after a success,
        // just the error text otherwise.
        report.written = report.code == kOk ? kFieldId | kFieldSendAt | kFieldRecipient |
                                                  kFieldPrice | kFieldCredit
                                            : kFieldError;
        // Clears what a previous try left behind; otherwise a message accepted on the second try
        // would still carry the reason for the first failure.
        report.reason.clear();
        if (report.result == Result::kNotSent || report.result == Result::kUnknown) {
            // A refusal code can still be classed as not sent or unknown when the answer held no
            // usable text. The transfer itself went through then, so the transport's own
            // description would not explain the failure.
            report.reason = report.code == kRefused
                                ? "the answer holds neither a message id nor the gateway's refusal"
                                : FailureReason(communicator.Transfer(), communicator.Diagnostic());
        }
        if (report.result == Result::kAccepted) {
            // Remembered at once, before any output is written, so that Checked can name this
            // message should writing its line fail.
            accepted_.push_back(report.recipient + " id=" + Windows1250ToUtf8(report.info.id));
        }
        // The single way out after a completed try. With --retry 2 the attempts are 0, 1 and 2;
        // the third returns here whatever it brought. An accepted, refused or unknown outcome
        // leaves on its first occurrence.
        if (!report.resendSafe || attempt >= options_.retry) {
            return;
        }
        char delay[32];
        // %g prints 10 as "10" and 0.5 as "0.5", where std::to_string would print six decimals.
        std::snprintf(delay, sizeof delay, "%g", options_.retryDelay);
        // An HTTP failure leaves reason empty, so the status code stands in for it in the notice.
        const std::string why = report.result == Result::kHttpError
                                    ? "http error " + std::to_string(report.code)
                                    : report.reason;
        output_.Notice(report.recipient + " not sent: " + why + "; retry " +
                       std::to_string(attempt + 1) + " of " + std::to_string(options_.retry) +
                       " in " + delay + " s");
        Pause(options_.retryDelay);
    }
}

bool Sender::Query(Waiting& waiting) {
    MessageReport& report = waiting.report;
    for (int attempt = 0;; ++attempt) {
        // Nothing here checks the time before the first query; WaitForReports does so before
        // calling. The retry branch below makes its own check.
        Communicator communicator(TargetNow());
        SmsInfo answer;
        report.code = communicator.GetDeliveryReport(settings_.login, settings_.password,
                                                     report.info.id, &answer);
        if (options_.verbose) {
            output_.Steps("delivery query for " + report.info.id, communicator.Transfer());
        }
        const messaging::ReportVerdict verdict = messaging::ClassifyReport(report.code, answer);
        const Result result = ReportResult(verdict);
        // These three results mean that the gateway answered the question. Anything else is a
        // failed query and says nothing about the message itself.
        if (result == Result::kDelivered || result == Result::kPending ||
            result == Result::kRefused) {
            waiting.answered = true;
            report.result = result;
            report.reason.clear();
            report.info.status = answer.status;
            report.written |= kFieldStatus;
            if (result == Result::kDelivered) {
                report.info.timestamp = answer.timestamp;
                report.written |= kFieldTimestamp;
            }
            // The error of an earlier failed query is no part of this answer.
            report.info.error = answer.error;
            report.written =
                answer.error.empty() ? report.written & ~kFieldError : report.written | kFieldError;
            // Delivered and refused end the wait; pending means the caller may ask again.
            return result != Result::kPending;
        }
        report.info.error = answer.error;
        report.written |= kFieldError;
        report.reason = result == Result::kHttpError ? ""
                        : report.code == kOk
                            ? "the answer holds neither a report nor the gateway's text"
                            : FailureReason(communicator.Transfer(), communicator.Diagnostic());
        // Retries happen here just for a plain status command. With --wait the polling loop
        // repeats the question anyway, and a retry delay inside this call would hold up the other
        // messages that are due.
        if (!Waits() && result == Result::kQueryFailed && attempt < options_.retry &&
            TimeForAnExchange()) {
            Pause(options_.retryDelay);
            // Pause is cut short at the end of the run, so the time is tested again. If too little
            // is left, control falls through and the failure already stored in the report stands.
            if (TimeForAnExchange()) {
                continue;
            }
        }
        // While waiting, a real answer outranks a later failed query: a message last reported as
        // pending stays pending when the next query gets an HTTP error. The error text and reason
        // above are updated all the same.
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

void Sender::WaitForReports(std::vector<Waiting> waiting, bool failureEndsStatus,
                            std::vector<RecipientEnd>& ends) {
    // One thread serves all messages, taking whichever is due first, so the lines come in the
    // order in which the waits end and not in the order of sending. A failed write stops the
    // polling, since nobody would see further results; Checked then sets the exit status.
    while (!waiting.empty() && !output_.Failed()) {
        auto soonest = std::min_element(
            waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
                return std::min(a.next, a.deadline) < std::min(b.next, b.deadline);
            });
        // The earlier of the two times, so a wait ends with one last query instead of being cut
        // off between two. With --wait=12 and an interval of 5, queries fall at about 5, 10 and 12
        // seconds after acceptance.
        const Clock::time_point at = std::min(soonest->next, soonest->deadline);
        std::this_thread::sleep_until(at);
        // The time check comes first, so a run at its end makes no further query and the report
        // keeps what it held.
        const bool final = TimeForAnExchange() && Query(*soonest);
        if (final || at >= soonest->deadline || !TimeForAnExchange()) {
            MessageReport& report = soonest->report;
            // After a send, the message was accepted and failed queries do not change that, so it
            // ends as pending. For the status command failureEndsStatus is true, and a query that
            // never got an answer keeps its failure as the result.
            if (!final && (soonest->answered || !failureEndsStatus)) {
                report.result = Result::kPending;
            }
            Finish(report);
            // The flag is false because a message being waited for has already reached the gateway
            // and must not be offered for sending again.
            ends.push_back({ExitStatusOf(report.result), false});
            // Erasing invalidates soonest and the report reference taken from it, so the lines are
            // written first and the loop starts over.
            waiting.erase(soonest);
            continue;
        }
        // Counted from the planned time and not from now, so slow answers do not stretch the
        // rhythm. If the planned time has already passed, sleep_until returns at once.
        soonest->next = After(at, options_.interval);
    }
}

// Works in two phases: every recipient is served in turn, then the reports of the accepted ones
// are awaited together. Each recipient adds one entry to ends, in the first phase or in the
// second, and CommandStatus derives the exit status from them.
int Sender::Send(const std::vector<std::string>& recipients, const std::string& text,
                 const messaging::SmsLength& length) {
    std::vector<RecipientEnd> ends;
    std::vector<Waiting> waiting;
    std::vector<std::string> notSent;
    for (const std::string& recipient : recipients) {
        MessageReport report;
        report.recipient = recipient;
        report.length = length.characters;
        report.parts = length.parts;
        SendOne(report, text);
        if (report.resendSafe) {
            notSent.push_back(recipient);
        }
        const bool waits = Waits() && report.result == Result::kAccepted;
        output_.SendLine(report);
        // A message that waits gets its JSON object from Finish once its wait has ended, so there
        // is one object per recipient.
        if (!waits) {
            output_.JsonObject(report);
            ends.push_back({ExitStatusOf(report.result), report.resendSafe});
        } else {
            const Clock::time_point now = Clock::now();
            // Both times count from this message's acceptance, so later recipients are not short
            // of waiting time. The first query comes one interval later, or sooner if the wait is
            // shorter: --wait=0 asks once as soon as polling starts.
            waiting.push_back({report, deadline_.Cap(After(now, *ParseSeconds(options_.wait))),
                               After(now, options_.interval), false});
        }
        if (output_.Failed()) {
            // Stops before the next recipient, as results could no longer be reported. The 0 is
            // not returned: Checked replaces it when the output has failed.
            return Checked(0);
        }
    }
    WaitForReports(std::move(waiting), false, ends);
    const int status = CommandStatus(ends);
    if (status == kExitPartlySent) {
        std::string list;
        for (const std::string& recipient : notSent) {
            // Joined by commas without blanks, the form ParseRecipients accepts, so the list can
            // be pasted into a new command.
            list += (list.empty() ? "" : ",") + recipient;
        }
        output_.Error("partly sent: send again only to " + list +
                      " (not sent, nothing of theirs processed); the others reached the gateway");
    }
    return Checked(status);
}

int Sender::Checked(int status) {
    if (!output_.Failed()) {
        return status;
    }
    std::string sent;
    for (const std::string& message : accepted_) {
        sent += (sent.empty() ? "" : ", ") + message;
    }
    output_.Error("cannot write the output: " + output_.WriteError() + "; " +
                  (sent.empty() ? std::string("no message was accepted") : "accepted: " + sent));
    return kExitOutput;
}

int Sender::Status(const std::string& id) {
    Waiting one;
    one.report.info.id = id;
    // The result and reason for the case that --max-time leaves no room for even one query; the
    // first query made overwrites them.
    one.report.result = Result::kQueryFailed;
    one.report.reason = "--max-time ran out before the query";
    const Clock::time_point now = Clock::now();
    one.next = now;
    // Without --wait the deadline equals now, and so does next, which makes the polling loop ask
    // once and finish. With --wait the first query is also immediate, unlike after a send.
    one.deadline = deadline_.Cap(After(now, Waits() ? *ParseSeconds(options_.wait) : 0.0));
    std::vector<RecipientEnd> ends;
    WaitForReports({one}, true, ends);
    return Checked(ends.empty() ? 0 : ends.front().exitStatus);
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
    GatewayTarget target = messaging::TargetFor({settings.host, settings.port, settings.caFile},
                                                GatewayTarget::BuiltIn());
    if (options.timeout > 0) {
        // --timeout replaces the overall limit, but it can only lower the connect and stall
        // limits, which would have no effect if they were longer than the whole exchange.
        target.totalTimeoutSeconds = options.timeout;
        target.connectTimeoutSeconds = std::min(target.connectTimeoutSeconds, options.timeout);
        target.stallTimeoutSeconds = std::min(target.stallTimeoutSeconds, options.timeout);
    }
    target.recordSteps = options.verbose;
    return target;
}

std::string ReadText(const Options& options, Output& notices) {
    std::string bytes;
    // Either no TEXT or a lone "-" selects standard input. An empty TEXT argument is used as given
    // and does not lead to reading.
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

int RunSend(const Options& options, const RunDeadline& deadline, Output& early) {
    if (options.arguments.empty()) {
        throw UsageError(kExitUsage, "send needs a RECIPIENT");
    }
    if (options.arguments.size() > 2) {
        throw UsageError(kExitUsage, "send takes RECIPIENT and one TEXT (quote the text)");
    }
    // Recipients are parsed before the text is read, so a mistyped number is reported without
    // first waiting for standard input.
    const std::vector<std::string> recipients = ParseRecipients(options.arguments[0]);
    std::string problem;
    const std::optional<ConvertedText> text =
        ConvertText(ReadText(options, early), options.charset, options.strict, problem);
    if (!text) {
        throw UsageError(kExitData, problem);
    }
    // Length and parts are counted on the text as the gateway will read it, since preparation and
    // conversion can change the number of characters. The dry run prints this same form.
    const messaging::GatewayText gatewayText =
        messaging::AsTheGatewayReadsIt(Communicator::PrepareText(text->windows1250));
    const messaging::SmsLength length = messaging::CountSmsLength(gatewayText.utf8);
    if (options.maxParts > 0 && length.parts > static_cast<std::size_t>(options.maxParts)) {
        throw UsageError(kExitData, "the text takes " + std::to_string(length.parts) +
                                        " SMS parts (" + std::to_string(length.characters) +
                                        " characters), more than --max-parts " +
                                        std::to_string(options.maxParts));
    }
    if (!options.relay.empty() && !options.dryRun) {
        // This branch comes before the settings are loaded, so handing over to the relay requires
        // no login here. The relay gets UTF-8 made from the converted text, with any replacements
        // already applied. --dry-run takes precedence and hands nothing over.
        RelayHandoff handoff{options.relay, recipients, Windows1250ToUtf8(text->windows1250)};
        handoff.timeoutSeconds = options.timeout > 0 ? static_cast<double>(options.timeout) : 30;
        handoff.quiet = options.quiet;
        handoff.json = options.json;
        return HandToRelay(handoff, stdout, stderr);
    }
    // A dry run contacts nobody, so missing credentials are no error for it.
    const Settings settings = SettingsOrThrow(options, !options.dryRun);
    if (text->replaced > 0) {
        early.Notice(std::to_string(text->replaced) + " character" +
                     (text->replaced == 1 ? "" : "s") +
                     " that Windows-1250 cannot hold replaced by plain forms or \"?\" "
                     "(--strict refuses them)");
    }
    Sender sender(options, settings, TargetOf(settings, options), deadline);
    if (options.dryRun) {
        for (const std::string& recipient : recipients) {
            MessageReport report;
            report.recipient = recipient;
            report.result = Result::kDryRun;
            report.dryRunText = gatewayText.utf8;
            report.length = length.characters;
            report.parts = length.parts;
            sender.Out().SendLine(report);
            sender.Out().JsonObject(report);
        }
        return sender.Checked(0);
    }
    return sender.Send(recipients, text->windows1250, length);
}

int RunStatus(const Options& options, const RunDeadline& deadline) {
    if (options.arguments.size() != 1) {
        throw UsageError(kExitUsage, "status takes exactly one ID");
    }
    const std::string& id = options.arguments[0];
    if (id.empty() || id.size() > kMaxIdLength ||
        std::any_of(id.begin(), id.end(), [](char c) { return c <= ' ' || c > '~'; })) {
        throw UsageError(kExitUsage, "unusable message id");
    }
    const Settings settings = SettingsOrThrow(options, true);
    Sender sender(options, settings, TargetOf(settings, options), deadline);
    return sender.Status(id);
}

// The options both subcommands take; they may also stand before the
// subcommand, so `app` gets them too.
void AddCommonOptions(CLI::App& command, Options& options) {
    command.add_option("--gateway", options.settings.gateway);
    command.add_option("--ca-file", options.settings.caFile);
    command.add_option("--config", options.settings.config);
    // A flag, so that "--wait 600000001" never takes a recipient for seconds:
    // a value goes only with "=".
    command.add_flag("--wait{300}", options.wait);
    command.add_option("--interval", options.interval);
    command.add_option("--timeout", options.timeout)->check(CLI::Range(1L, 3600L));
    command.add_option("--max-time", options.maxTime);
    command.add_flag("--json", options.json);
    command.add_flag("--quiet,-q", options.quiet);
    command.add_flag("--verbose,-v", options.verbose);
    command.add_option("--retry", options.retry)->check(CLI::Range(0, 100));
    command.add_option("--retry-delay", options.retryDelay);
}

void AddSubcommandOptions(CLI::App& command, Options& options) {
    // Removes CLI11's built-in help, so that -h merely sets a field and Run prints kHelp for the
    // program and both subcommands alike.
    command.set_help_flag();
    command.add_flag("-h,--help", options.help);
    AddCommonOptions(command, options);
    command.add_option("arguments", options.arguments);
}

// Writes `text` to standard output; false when that failed.
bool Print(const std::string& text) {
    // stdout is buffered, so a full disk may show only at the flush; fputs alone would report
    // success.
    return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

void CheckOptions(const Options& options) {
    if (options.json && options.quiet) {
        throw UsageError(kExitUsage, "--json and --quiet exclude each other");
    }
    if (!options.wait.empty() && !ParseSeconds(options.wait)) {
        throw UsageError(kExitUsage, "--wait=SECONDS needs a number of seconds");
    }
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // The interval must be above 0 or the polling would ask without pause; a retry delay of 0 is
    // allowed.
    if (!(options.interval > 0 && options.interval <= kMaxSeconds) ||
        !(options.retryDelay >= 0 && options.retryDelay <= kMaxSeconds)) {
        throw UsageError(kExitUsage, "--interval and --retry-delay need a number of seconds");
    }
    if (options.maxTime && !(*options.maxTime > 0 && *options.maxTime <= kMaxSeconds)) {
        throw UsageError(kExitUsage, "--max-time needs a number of seconds above 0");
    }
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
    const std::vector<std::string> given = args;
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first

    Options options;
    bool help = false;
    bool version = false;
    CLI::App app("kalvex-sms");
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    AddCommonOptions(app, options);
    // No subcommand is also accepted at this point, so that --help and --version work alone. Its
    // absence is reported after parsing.
    app.require_subcommand(0, 1);
    CLI::App* send = app.add_subcommand("send");
    CLI::App* status = app.add_subcommand("status");
    AddSubcommandOptions(*send, options);
    AddSubcommandOptions(*status, options);
    // These belong to send alone; "status --dry-run" ends as an unexpected argument.
    send->add_flag("--dry-run", options.dryRun);
    send->add_option("--relay", options.relay);
    send->add_option("--charset", options.charset);
    send->add_flag("--strict", options.strict);
    send->add_option("--max-parts", options.maxParts)->check(CLI::Range(1, 255));
    Output early(OutputMode::kText, "");
    try {
        // ExtrasError derives from ParseError, so its handler has to stand first to give the more
        // precise messages.
        app.parse(args);
    } catch (const CLI::ExtrasError&) {
        const std::string first = given.empty() ? "" : given.front();
        // With no subcommand recognised and a first word that is no option, as in "snd 600000001",
        // the word itself is taken for a mistyped command. Otherwise all leftovers are listed.
        if (!send->parsed() && !status->parsed() && first.rfind('-', 0) != 0) {
            early.Error("unknown command '" + first + "': send or status (see kalvex-sms --help)");
            return kExitUsage;
        }
        std::vector<std::string> extras = app.remaining(true);
        std::string list;
        for (const std::string& extra : extras) {
            list += " " + extra;
        }
        early.Error("not expected:" + list + " (see kalvex-sms --help)");
        return kExitUsage;
    } catch (const CLI::ParseError& error) {
        early.Error(std::string(error.what()) + " (see kalvex-sms --help)");
        return kExitUsage;
    }
    if (help || options.help) {
        return Print(kHelp) ? 0 : kExitOutput;
    }
    if (version) {
        return Print(std::string("kalvex-sms ") + KALVEX_SMS_VERSION + "\n") ? 0 : kExitOutput;
    }
    // Appended after parsing, so a text may begin with a dash: "send 600000001 -- -5" gives the
    // arguments "600000001" and "-5".
    options.arguments.insert(options.arguments.end(), afterDashes.begin(), afterDashes.end());
    try {
        CheckOptions(options);
        // The clock starts here, before the text is read, so time spent waiting for standard input
        // counts towards --max-time.
        const RunDeadline deadline =
            options.maxTime ? RunDeadline(*options.maxTime) : RunDeadline();
        Output quietAware(options.quiet ? OutputMode::kQuiet : OutputMode::kText, "");
        if (send->parsed()) {
            return RunSend(options, deadline, quietAware);
        }
        if (status->parsed()) {
            return RunStatus(options, deadline);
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
    // A reader that went away shows as a failed write (status 74), never as
    // the end of the program halfway through.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return kalvex::cli::Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kalvex-sms: %s\n", error.what());
        // The status for an unknown outcome, because an exception may come at any point, even
        // after a message has gone out. A script must not take it for a safe retry.
        return 5;
    }
}
