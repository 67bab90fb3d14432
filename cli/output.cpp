// Writing the sender's lines: text or JSON Lines on standard output, messages
// on standard error, the password masked.
#include "output.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "input_text.h"

namespace kalvex::cli {
namespace {

// Two decimals, so 0.5 becomes "0.50". snprintf writes at most 63 characters and a terminator, so
// an enormous value is cut instead of running past the buffer.
std::string Amount(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Line breaks and tabs of a message text written as \n, \r and \t (and a
// backslash doubled), so that every recipient keeps one line.
std::string OnOneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        switch (c) {
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            // Doubling the backslash keeps the result unambiguous: a typed backslash followed by
            // "n" comes out as \\n, while a real line break comes out as \n.
            case '\\':
                line += "\\\\";
                break;
            // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they match none of the
            // cases and pass through whole.
            default:
                line += c;
        }
    }
    return line;
}

// Microseconds as milliseconds with one decimal.
std::string Milliseconds(std::int64_t us) {
    char text[32];
    // The division is done in double, so the fraction survives: 1234 microseconds give "1.2 ms",
    // where integer division would give 1.0.
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
    return text;
}

std::string PartsText(std::size_t parts) {
    return std::to_string(parts) + (parts == 1 ? " part" : " parts");
}

}  // namespace

// The streams are kept as plain pointers and are not closed by this class, so they must stay open
// for as long as the object is used.
Output::Output(OutputMode mode, const std::string& secret, std::FILE* out, std::FILE* err)
    : mode_(mode), mask_(secret), out_(out), err_(err) {}

std::string Output::Shown(const std::string& windows1250) const {
    // Masked in the bytes as they came and once more as UTF-8, so that a
    // password quoted in either character set is caught.
    return mask_.Apply(Windows1250ToUtf8(mask_.Apply(windows1250)));
}

void Output::Write(const std::string& line) {
    if (Failed()) {
        return;
    }
    // Cleared first, so that a value left by some earlier call is not reported as the cause of
    // this failure.
    errno = 0;
    // Without the flush, a full disk or a closed pipe might show only when the buffer is emptied
    // later, after the line had been taken as written.
    if (std::fprintf(out_, "%s\n", line.c_str()) < 0 || std::fflush(out_) != 0) {
        // The text must never be empty, because Failed() tells a failure only by writeError_ being
        // non-empty; hence the fallback when errno was not set.
        writeError_ = errno != 0 ? std::strerror(errno) : "write error";
    }
}

// Text mode sends successes and failures alike to standard output, and quiet mode sends failures
// alone to standard error. JSON mode prints nothing here, since JsonObject writes that form, so a
// caller can pass one report to both without getting two lines.
void Output::Line(const std::string& line, bool failure) {
    if (mode_ == OutputMode::kText) {
        Write(line);
    } else if (mode_ == OutputMode::kQuiet && failure) {
        Error(line);
    }
}

void Output::SendLine(const MessageReport& r) {
    const std::string& who = r.recipient;
    switch (r.result) {
        case Result::kAccepted:
            Line(who + " accepted id=" + Windows1250ToUtf8(r.info.id) +
                     " price=" + Amount(r.info.price) + " credit=" + Amount(r.info.credit),
                 false);
            break;
        case Result::kRefused:
            // The gateway's error text is Windows-1250 and needs Shown to convert it. The reasons
            // in the cases below are UTF-8 already, so they are only masked; converting them again
            // would garble accented letters.
            Line(who + " refused: " + Shown(r.info.error), true);
            break;
        case Result::kNotSent:
            Line(who + " not sent: " + mask_.Apply(r.reason), true);
            break;
        case Result::kUnknown:
            Line(who + " unknown: " + mask_.Apply(r.reason), true);
            break;
        case Result::kHttpError:
            Line(who + " http error " + std::to_string(r.code), true);
            break;
        // Not counted as a failure, so quiet mode drops it. A five-letter text in one part reads
        // "<recipient> dry run, 5 characters, 1 part: Hello".
        case Result::kDryRun:
            Line(who + " dry run, " + std::to_string(r.length) +
                     (r.length == 1 ? " character, " : " characters, ") + PartsText(r.parts) +
                     ": " + OnOneLine(r.dryRunText),
                 false);
            break;
        // These results belong to a delivery query, whose line starts with the id. DeliveryLine
        // has a case of its own for each of the three, which keeps the two methods from calling
        // each other without end; a result added here needs a case there as well.
        case Result::kDelivered:
        case Result::kPending:
        case Result::kQueryFailed:
            DeliveryLine(r);
            break;
    }
}

void Output::DeliveryLine(const MessageReport& r) {
    const std::string id = Windows1250ToUtf8(r.info.id);
    switch (r.result) {
        case Result::kDelivered:
            Line(id + " delivered " + Windows1250ToUtf8(r.info.timestamp), false);
            break;
        case Result::kRefused:
            Line(id + " refused: " + Shown(r.info.error), true);
            break;
        // Passed as a failure, so that quiet mode still tells of a message that has not arrived
        // yet.
        case Result::kPending:
            Line(id + " pending", true);
            break;
        case Result::kQueryFailed:
            Line(id + " query failed: " + mask_.Apply(r.reason), true);
            break;
        default: {
            // The remaining results share SendLine's wording. The report is const, so a copy
            // carries the id in the recipient's place: id 42 with code 500 reads "42 http error
            // 500".
            MessageReport asQuery = r;
            asQuery.recipient = id;
            SendLine(asQuery);
        }
    }
}

void Output::JsonObject(const MessageReport& r) {
    if (mode_ != OutputMode::kJson) {
        return;
    }
    // The ordered variant keeps keys in the order they are first assigned, so the order of the
    // statements below is the order in the output.
    nlohmann::ordered_json object;
    // An empty recipient marks a `status` query, where only the id tells which message is meant.
    // If the table below assigns "id" again, it replaces the value in place and adds no second
    // key.
    if (!r.recipient.empty()) {
        object["recipient"] = r.recipient;
    } else {
        object["id"] = Windows1250ToUtf8(r.info.id);
    }
    object["result"] = ResultWord(r.result);
    if (r.result == Result::kDryRun) {
        // Not passed through OnOneLine: dump() escapes line breaks itself, so the object stays on
        // one line and a reader gets the exact text back.
        object["text"] = r.dryRunText;
    } else {
        object["code"] = r.code;
    }
    // The rows point into `r`, which outlives this call, and their order sets the order of the
    // keys.
    const struct {
        unsigned field;
        const char* name;
        const std::string* text;
    } texts[] = {
        {kFieldId, "id", &r.info.id},
        {kFieldSendAt, "send_at", &r.info.send_at},
        {kFieldRecipient, "gateway_recipient", &r.info.recipient},
        {kFieldStatus, "status", &r.info.status},
        {kFieldTimestamp, "timestamp", &r.info.timestamp},
        {kFieldError, "error", &r.info.error},
    };
    for (const auto& text : texts) {
        // A field that no call wrote is left out, so a reader can tell "not given" from an empty
        // text.
        if ((r.written & text.field) != 0) {
            object[text.name] =
                text.field == kFieldError ? Shown(*text.text) : Windows1250ToUtf8(*text.text);
        }
        // Price and credit are numbers and do not fit the table of strings. They are added on the
        // recipient row's turn, between recipient and status, even if the recipient itself was not
        // written.
        if (text.field == kFieldRecipient) {
            if ((r.written & kFieldPrice) != 0) {
                object["price"] = r.info.price;
            }
            if ((r.written & kFieldCredit) != 0) {
                object["credit"] = r.info.credit;
            }
        }
    }
    if (r.parts != 0) {
        object["length"] = r.length;
        object["parts"] = r.parts;
    }
    if (!r.reason.empty()) {
        object["reason"] = mask_.Apply(r.reason);
    }
    // An indent of -1 keeps the object on one line, as JSON Lines needs. The replace handler turns
    // invalid UTF-8 into U+FFFD, where the default handler would throw and lose the line.
    Write(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Output::Steps(const std::string& what, const TransferFacts& transfer) {
    const TransferSteps& s = transfer.steps;
    Error(what + ":");
    const auto step = [this](const std::string& text) { Error("  " + text); };
    // A time of 0 stands for a step that was not reached, here and for the connection and TLS
    // below.
    step(s.nameLookupUs > 0 ? "name looked up after " + Milliseconds(s.nameLookupUs)
                            : "name lookup not done");
    step(s.connectUs > 0 ? "connected to " + s.address + " port " + std::to_string(s.port) +
                               " after " + Milliseconds(s.connectUs)
                         : "not connected");
    if (s.tlsUs > 0) {
        step((s.tlsVersion.empty() ? std::string("TLS") : s.tlsVersion) + " with " +
             (s.peerSubject.empty() ? std::string("a certificate")
                                    : "certificate subject " + s.peerSubject) +
             " after " + Milliseconds(s.tlsUs));
    } else if (s.connectUs > 0) {
        step("no TLS session");
    }
    if (s.httpStatus != 0) {
        step("HTTP status " + std::to_string(s.httpStatus) + " after " +
             Milliseconds(s.firstByteUs));
    }
    // "complete" speaks of the transfer as curl saw it, not of the HTTP status, which has its own
    // line above.
    step("ended after " + Milliseconds(s.totalUs) + ": " +
         (transfer.result == CURLE_OK ? std::string("complete")
                                      : curl_easy_strerror(transfer.result)) +
         (transfer.requestSent ? ", the request was sent" : ", nothing of the request was sent"));
}

void Output::Error(const std::string& text) {
    std::fprintf(err_, "kalvex-sms: %s\n", text.c_str());
    std::fflush(err_);
}

void Output::Notice(const std::string& text) {
    if (mode_ != OutputMode::kQuiet) {
        Error(text);
    }
}

}  // namespace kalvex::cli
