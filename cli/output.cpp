#include "output.h"

#include <nlohmann/json.hpp>

#include "input_text.h"

namespace kalvex::cli {
namespace {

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
            case '\\':
                line += "\\\\";
                break;
            default:
                line += c;
        }
    }
    return line;
}

std::string MaskAll(std::string text, const std::string& secret) {
    if (secret.empty()) {
        return text;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace

Output::Output(OutputMode mode, std::string secret, std::FILE* out, std::FILE* err)
    : mode_(mode), secret_(std::move(secret)), out_(out), err_(err) {}

std::string Output::Shown(const std::string& windows1250) const {
    return Windows1250ToUtf8(MaskAll(windows1250, secret_));
}

void Output::Line(const std::string& line, bool failure) {
    if (mode_ == OutputMode::kText) {
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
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
            Line(who + " refused: " + Shown(r.info.error), true);
            break;
        case Result::kNotSent:
            Line(who + " not sent: " + r.reason, true);
            break;
        case Result::kUnknown:
            Line(who + " unknown: " + r.reason, true);
            break;
        case Result::kHttpError:
            Line(who + " http error " + std::to_string(r.code), true);
            break;
        case Result::kDryRun:
            Line(who + " dry run, " + std::to_string(r.dryRunLength) +
                     " characters: " + OnOneLine(r.dryRunText),
                 false);
            break;
        case Result::kDelivered:
        case Result::kNotDelivered:
        case Result::kPending:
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
        case Result::kNotDelivered:
            Line(id + " not delivered: " + Shown(r.info.error), true);
            break;
        case Result::kPending:
            Line(id + " pending", true);
            break;
        default: {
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
    nlohmann::ordered_json object;
    if (!r.recipient.empty()) {
        object["recipient"] = r.recipient;
    } else {
        object["id"] = Windows1250ToUtf8(r.info.id);
    }
    object["result"] = ResultWord(r.result);
    if (r.result == Result::kDryRun) {
        object["text"] = r.dryRunText;
        object["length"] = r.dryRunLength;
    } else {
        object["code"] = r.code;
    }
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
        if ((r.written & text.field) != 0) {
            object[text.name] =
                text.field == kFieldError ? Shown(*text.text) : Windows1250ToUtf8(*text.text);
        }
        if (text.field == kFieldRecipient) {
            if ((r.written & kFieldPrice) != 0) {
                object["price"] = r.info.price;
            }
            if ((r.written & kFieldCredit) != 0) {
                object["credit"] = r.info.credit;
            }
        }
    }
    if (!r.reason.empty()) {
        object["reason"] = r.reason;
    }
    const std::string line =
        object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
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
