// What the sender prints: one text line, or one JSON object (JSON Lines),
// per recipient on standard output; messages for people on standard error.
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "communicator.h"
#include "exit_status.h"
#include "password_mask.h"

namespace kalvex::cli {

// Which fields of the record the calls for one recipient wrote.
enum RecordField : unsigned {
    kFieldId = 1u << 0,
    kFieldSendAt = 1u << 1,
    kFieldRecipient = 1u << 2,
    kFieldPrice = 1u << 3,
    kFieldCredit = 1u << 4,
    kFieldStatus = 1u << 5,
    kFieldTimestamp = 1u << 6,
    kFieldError = 1u << 7,
};

// Everything known about one message: who it went to, how it ended, and the
// record of its calls (Windows-1250 texts, as the library wrote them).
struct MessageReport {
    std::string recipient;  // as given on the command line; "" for a `status` query
    Result result = Result::kNotSent;
    std::int32_t code = 0;  // the library's last result code
    SmsInfo info;
    unsigned written = 0;     // RecordField bits
    std::string reason;       // why an exchange failed (UTF-8), for not_sent, unknown and
                              // query_failed
    bool resendSafe = false;  // the gateway cannot have processed the send
    std::string dryRunText;   // the text as the gateway would read it (UTF-8)
    std::size_t length = 0;   // the text's characters as the gateway reads them
    std::size_t parts = 0;    // and its SMS parts; 0 for a `status` query
};

enum class OutputMode { kText, kJson, kQuiet };

// Every line on standard output is written and flushed at once; the first
// write that fails is remembered (Failed), and nothing more is written there.
class Output {
  public:
    // The gateway's error texts and the reasons of failed exchanges are shown
    // with the password masked in every form it could be quoted in. Ids,
    // stamps and status words are shown as they came.
    Output(OutputMode mode, const std::string& secret, std::FILE* out = stdout,
           std::FILE* err = stderr);

    // The line of a send: accepted, refused, not sent, unknown, http error, or a dry run.
    void SendLine(const MessageReport& report);
    // The line of a delivery report for `report.info.id`, or of a failed query.
    void DeliveryLine(const MessageReport& report);
    // The JSON object of a report (nothing in the other modes).
    void JsonObject(const MessageReport& report);

    // A message for people on standard error: "kalvex-sms: <text>".
    void Error(const std::string& text);
    // Like Error, but not in quiet mode.
    void Notice(const std::string& text);

    // The steps of one exchange on standard error (--verbose), one line each,
    // headed by `what` ("send to 603000000, try 1").
    void Steps(const std::string& what, const TransferFacts& transfer);

    // Whether a write to standard output failed, and why (strerror).
    bool Failed() const { return !writeError_.empty(); }
    const std::string& WriteError() const { return writeError_; }

  private:
    // An error text as UTF-8, the password masked.
    std::string Shown(const std::string& windows1250) const;
    void Line(const std::string& line, bool failure);
    // `line` and a line break on standard output, flushed.
    void Write(const std::string& line);

    OutputMode mode_;
    messaging::PasswordMask mask_;
    std::string writeError_;
    std::FILE* out_;
    std::FILE* err_;
};

}  // namespace kalvex::cli
