// The operators' commands: their options, the requests to the relay, the
// tables and the JSON they print, and their exit statuses.
#include "operator_cli.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include "relay_client.h"
#include "relay_config.h"

namespace kalvex::relay {
namespace {

using nlohmann::json;

// Runs one operator command against the relay over HTTP and turns the answer into output and an
// exit status. The constructor binds command-line options to members; after parsing, Run settles
// the address and token, builds a Session and passes it to the function for the chosen command.
// Those functions parse the answer without exceptions and read it through Field and Cell, so
// absent values become null and then "-". Answers of the wrong status or shape go to
// Session::Failed, which explains them on the error stream and picks the status.
constexpr long kRequestTimeoutMs = 15000;

// Code points of UTF-8 `text` (its width in a table of plain characters).
std::size_t Width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so counting the bytes that are not such
        // counts characters: "é" has two bytes and counts as 1.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// `text` on one line, cut to `most` code points with "…".
std::string Cut(const std::string& text, std::size_t most) {
    std::string line;
    std::size_t points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] == '\n' || text[i] == '\r' || text[i] == '\t' ? ' ' : text[i];
        const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // The count rises at a character's first byte, and the cut falls before that byte is
        // added, so no character is split. With most = 3, "abc" stays as it is and "abcd" becomes
        // "abc…".
        if (starts && ++points > most) {
            return line + "\u2026";
        }
        line += c;
    }
    return line;
}

// Rows of words printed in columns two blanks apart, the last one unpadded.
class Table {
  public:
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    // Goes over the rows twice, as a column's width is known only after its longest cell has been
    // seen. Rows may differ in length; widths grows to the longest.
    void Print(std::FILE* out) const {
        std::vector<std::size_t> widths;
        for (const auto& row : rows_) {
            widths.resize(std::max(widths.size(), row.size()));
            for (std::size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], Width(row[i]));
            }
        }
        for (const auto& row : rows_) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                if (i + 1 < row.size()) {
                    // In a column 5 wide, "ab" gets 5 - 2 + 2 = 5 blanks, so the next column
                    // starts two blanks after the widest cell. Width counts characters, where
                    // size() would misalign cells with letters of several bytes.
                    line += std::string(widths[i] - Width(row[i]) + 2, ' ');
                }
            }
            // Padding before an empty last cell would leave blanks at the end of the line. For a
            // line of nothing but blanks npos + 1 is 0, and the whole line is erased.
            line.erase(line.find_last_not_of(' ') + 1);
            std::fprintf(out, "%s\n", line.c_str());
        }
    }

  private:
    std::vector<std::vector<std::string>> rows_;
};

// A JSON value as a table shows it: "-" for null, a time to the second.
std::string Cell(const json& value) {
    if (value.is_null()) {
        return "-";
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // "2026-12-26T13:00:05.250Z" -> "2026-12-26T13:00:05Z"
        if (text.size() == 24 && text[10] == 'T' && text[19] == '.' && text.back() == 'Z') {
            return text.substr(0, 19) + "Z";
        }
        return text;
    }
    if (value.is_number_float()) {
        char number[32];
        std::snprintf(number, sizeof number, "%.1f", value.get<double>());
        return number;
    }
    // Integers, booleans, lists and objects are shown as their JSON text.
    return value.dump();
}

// Gives null for a missing field, and also when object is itself null, discarded or no object, so
// callers can look into an answer before knowing its shape. The reference points into object or to
// the static null; object must outlive it, so do not pass a temporary.
const json& Field(const json& object, const char* name) {
    static const json kNull;
    return object.is_object() && object.contains(name) ? object[name] : kNull;
}

// Percent-encodes a value byte by byte for a query or a path segment. "+" is 0x2B, so it becomes
// "%2B"; left bare, the plus of a telephone number could be read as a blank. Colons stay, which
// keeps times readable.
std::string QueryValue(const std::string& value) {
    static const char* kHex = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : value) {
        // isalnum is undefined for negative values, which bytes from 0x80 up are where char is
        // signed; the shifts below need the unsigned byte as well.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 15];
        }
    }
    return encoded;
}

// One command's line to the relay and its way of writing.
struct Session {
    RelayClient client;
    bool asJson = false;
    std::FILE* out = stdout;
    std::FILE* err = stderr;

    // The status for an answer that is not the one hoped for, its reason on
    // standard error: 4 no answer or 5xx, 3 any other.
    int Failed(const RelayAnswer& answer, const std::string& what) const {
        std::fflush(out);  // what was done before, then why this was not
        // Status 0 stands for no HTTP answer at all, so there is no body to read. The note about
        // reached matters for a cancel or resend, which may have been done although no answer came
        // back.
        if (answer.status == 0) {
            std::fprintf(err, "kalvex-smsd: %s: no answer from the relay at %s: %s%s\n",
                         what.c_str(), client.BaseUrl().c_str(), answer.error.c_str(),
                         answer.reached ? " (the request may have reached it)" : "");
            return kOperatorUnreachable;
        }
        const json body = json::parse(answer.body, nullptr, false);
        // Prefers the relay's own reason and falls back to the status number when the body is not
        // JSON or has no error text. A 200 whose body has the wrong shape also comes here and ends
        // as kOperatorRefused.
        std::string why = Field(body, "error").is_string()
                              ? Field(body, "error").get<std::string>()
                              : "HTTP status " + std::to_string(answer.status);
        if (Field(body, "fields").is_object()) {
            // Problems of single fields are appended to the reason, as in "; to: is required".
            for (const auto& [name, problem] : Field(body, "fields").items()) {
                why += "; " + name + ": " + Cell(problem);
            }
        }
        std::fprintf(err, "kalvex-smsd: %s: the relay answered %ld: %s\n", what.c_str(),
                     answer.status, why.c_str());
        return answer.status >= 500 ? kOperatorUnreachable : kOperatorRefused;
    }

    void PrintJson(const json& value) const { std::fprintf(out, "%s\n", value.dump(2).c_str()); }
};

void PrintRows(const json& messages, std::FILE* out) {
    Table table;
    table.Add({"ID", "STATE", "RECIPIENT", "ROUTE", "CREATED", "TEXT"});
    for (const json& row : messages) {
        // The text comes last, where its varying length needs no padding, and is cut to 48
        // characters so that a row stays on one line.
        table.Add({Cell(Field(row, "id")), Cell(Field(row, "state")), Cell(Field(row, "recipient")),
                   Cell(Field(row, "route")), Cell(Field(row, "created_at")),
                   Cut(Cell(Field(row, "text")), 48)});
    }
    table.Print(out);
}

void PrintMessage(const json& row, std::FILE* out) {
    Table fields;
    for (const char* name : {"id", "state", "recipient", "route", "created_at", "expires_at",
                             "next_try_at", "gateway_id", "accepted_at", "report", "fallback",
                             "fallback_of", "fallback_id", "resend_of", "resent_as"}) {
        // Fields that are null or absent are left out here, unlike in the tables, where an empty
        // place must show "-" to keep the columns.
        if (!Field(row, name).is_null()) {
            fields.Add({std::string(name) + ":", Cell(Field(row, name))});
        }
    }
    fields.Add({"text:", Cut(Cell(Field(row, "text")), 1000)});
    fields.Print(out);
    const json& attempts = Field(row, "attempts");
    if (attempts.is_array() && !attempts.empty()) {
        std::fprintf(out, "\n");
        // Attempts get a table of their own, so that their columns are not widened by the fields
        // above.
        Table table;
        table.Add({"AT", "KIND", "CODE", "ERROR"});
        for (const json& attempt : attempts) {
            table.Add({Cell(Field(attempt, "at")), Cell(Field(attempt, "kind")),
                       Cell(Field(attempt, "code")), Cell(Field(attempt, "error"))});
        }
        table.Print(out);
    }
}

int List(Session& session, const std::vector<std::pair<std::string, std::string>>& query) {
    std::string target = "/api/v1/messages";
    for (const auto& [name, value] : query) {
        // The names are fixed words from Run and the values are encoded, so a "?" in target can
        // only be the separator: the first pair gets "?", later ones "&".
        target +=
            (target.find('?') == std::string::npos ? "?" : "&") + name + "=" + QueryValue(value);
    }
    const RelayAnswer answer = session.client.Get(target);
    const json body = json::parse(answer.body, nullptr, false);
    // The shape is tested along with the status, because the code below indexes body["messages"]
    // directly, which needs the field to exist.
    if (answer.status != 200 || !Field(body, "messages").is_array()) {
        return session.Failed(answer, "queue list");
    }
    if (session.asJson) {
        session.PrintJson(body["messages"]);
    } else {
        PrintRows(body["messages"], session.out);
    }
    return 0;
}

int Show(Session& session, std::int64_t id) {
    const RelayAnswer answer = session.client.Get("/api/v1/messages/" + std::to_string(id));
    const json body = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !body.is_object()) {
        return session.Failed(answer, "queue show #" + std::to_string(id));
    }
    if (session.asJson) {
        session.PrintJson(body);
    } else {
        PrintMessage(body, session.out);
    }
    return 0;
}

// Asks on the terminal; true for "y" or "yes".
bool Confirmed(const std::string& question, std::FILE* err) {
    // The question goes to the error stream, which keeps standard output free for the results,
    // JSON included.
    std::fprintf(err, "%s [y/N] ", question.c_str());
    std::fflush(err);
    char line[64] = {};
    // End of input counts as no. The line feed ends the line on which the question was left
    // standing.
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        std::fprintf(err, "\n");
        return false;
    }
    std::string answer(line);
    // Cuts the line feed left by fgets and blanks after the word. A bare Enter becomes "" and so
    // counts as no.
    answer.erase(answer.find_last_not_of(" \t\r\n") + 1);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y" || answer == "yes";
}

// Sends one request per id, in the order given, and goes on after a refusal, so one bad id does
// not hold up the rest. With ids 5, 6 and 7 where 6 is refused, 5 and 7 are still done and the
// status is kOperatorRefused. In JSON mode the results are gathered and printed as one list at the
// end.
int Act(Session& session, const std::vector<std::int64_t>& ids, bool resend) {
    const char* act = resend ? "resend" : "cancel";
    int status = 0;
    json results = json::array();
    for (const std::int64_t id : ids) {
        const RelayAnswer answer =
            session.client.Post("/api/v1/messages/" + std::to_string(id) + "/" + act);
        const json body = json::parse(answer.body, nullptr, false);
        // A resend makes a new message and is answered 201, a cancel 200; the other's success code
        // counts as a failure here.
        const long hoped = resend ? 201 : 200;
        if (answer.status != hoped || !body.is_object()) {
            const int failed =
                session.Failed(answer, std::string("queue ") + act + " #" + std::to_string(id));
            // The highest status wins, so a relay failure (4) is not hidden by a refusal (3),
            // whichever came first.
            status = std::max(status, failed);
            results.push_back(
                {{"id", id},
                 {"status", answer.status},
                 {"error",
                  Field(body, "error").is_string()
                      ? Field(body, "error")
                      : json(answer.error.empty() ? "HTTP status " + std::to_string(answer.status)
                                                  : answer.error)}});
            // Failed returns the same status for a 5xx, hence the second test: a relay that
            // answers 503 is still asked about the next id. After a break, the ids not tried are
            // absent from the JSON list.
            if (failed == kOperatorUnreachable && answer.status == 0) {
                break;  // the others would not reach it either
            }
            continue;
        }
        results.push_back({{"id", id}, {"status", answer.status}, {"message", body}});
        if (!session.asJson) {
            if (resend) {
                std::fprintf(session.out, "#%lld resent as #%s\n", static_cast<long long>(id),
                             Cell(Field(body, "id")).c_str());
            } else {
                std::fprintf(session.out, "#%lld cancelled\n", static_cast<long long>(id));
            }
        }
    }
    if (session.asJson) {
        session.PrintJson(results);
    }
    return status;
}

int Routes(Session& session) {
    const RelayAnswer answer = session.client.Get("/api/v1/routes");
    const json body = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !Field(body, "routes").is_array()) {
        return session.Failed(answer, "routes");
    }
    if (session.asJson) {
        session.PrintJson(body["routes"]);
        return 0;
    }
    Table table;
    table.Add({"ROUTE", "RECIPIENT", "RATE", "TOKENS", "NEXT SEND", "HELD", "HELD UNTIL"});
    for (const json& route : body["routes"]) {
        // A route without a "buckets" list gives no rows, as iterating over null does nothing.
        for (const json& bucket : Field(route, "buckets")) {
            const json& tokens = Field(bucket, "tokens");
            table.Add(
                {Cell(Field(route, "name")), Cell(Field(bucket, "recipient")),
                 Cell(Field(route, "rate")),
                 tokens.is_null() ? "-" : Cell(tokens) + "/" + Cell(Field(bucket, "capacity")),
                 Field(route, "rate").is_null()            ? "-"
                 : Field(bucket, "next_send_at").is_null() ? "now"
                                                           : Cell(Field(bucket, "next_send_at")),
                 Cell(Field(bucket, "held")), Cell(Field(bucket, "held_until"))});
        }
    }
    table.Print(session.out);
    return 0;
}

std::string HostName() {
    char name[256] = {};
    // One byte is held back because gethostname need not end a name it had to shorten with a NUL;
    // the zeroed array then supplies it.
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : "localhost";
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// One firing alert as Alertmanager would notify it, in a group of its own.
json TestNotification(const std::string& route, const std::string& text) {
    const std::string host = HostName();
    // The clock's count sets repeated runs apart, and the process id two runs started in the same
    // tick. The same string also serves as the alert's fingerprint.
    const std::string group =
        "kalvex-smsd test " + route + " " +
        std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + " " +
        std::to_string(::getpid());
    const json labels = {{"alertname", "KalvexSmsdTest"}, {"instance", host}, {"severity", "test"}};
    const json annotations = {{"summary", text}};
    return {{"version", "4"},
            {"status", "firing"},
            {"receiver", "kalvex-smsd test"},
            {"groupKey", group},
            {"groupLabels", {{"alertname", "KalvexSmsdTest"}}},
            {"commonLabels", labels},
            {"commonAnnotations", annotations},
            {"externalURL", ""},
            {"truncatedAlerts", 0},
            {"alerts",
             {{{"status", "firing"},
               {"labels", labels},
               {"annotations", annotations},
               {"startsAt", UtcNow()},
               {"endsAt", "0001-01-01T00:00:00Z"},
               {"generatorURL", ""},
               {"fingerprint", group}}}}};
}

// Names the states that can still change and takes everything else as an end. A state word unknown
// here, or the "-" that Cell gives for a missing one, therefore stops the waiting instead of
// prolonging it until the timeout.
bool Final(const std::string& state) {
    return state != "queued" && state != "held" && state != "sending" && state != "accepted";
}

// Posts a made-up alert to the route, then asks for the queued messages again and again until
// their states are final or the time is up. The status is 0 only when the relay reports every one
// of them as delivered.
int Test(Session& session, const std::string& route, std::string text, unsigned timeoutS) {
    if (text.empty()) {
        text = "a test message through route " + route + " from " + HostName();
    }
    const RelayAnswer answer = session.client.Post("/alertmanager/" + QueryValue(route),
                                                   TestNotification(route, text).dump());
    const json body = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !Field(body, "ids").is_array()) {
        return session.Failed(answer, "test " + route);
    }
    // The request was accepted but made no message, so there is nothing to wait for; the relay's
    // state word is given as the reason.
    if (body["ids"].empty()) {
        std::fprintf(session.err, "kalvex-smsd: test %s: the relay queued nothing (%s)\n",
                     route.c_str(), Cell(Field(body, "state")).c_str());
        return kOperatorRefused;
    }
    // The steady clock is used because setting the system time during the wait would stretch or
    // shorten it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    // The rows start as null, which marks those not read yet.
    std::vector<json> rows(body["ids"].size());
    auto pause = std::chrono::milliseconds(100);
    for (;;) {
        bool allFinal = true;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A row seen in a final state is not asked for again. The null test is needed because
            // a row not yet read has the state "-", which Final would take for an end.
            if (!rows[i].is_null() && Final(Cell(Field(rows[i], "state")))) {
                continue;
            }
            const RelayAnswer seen = session.client.Get("/api/v1/messages/" + Cell(body["ids"][i]));
            const json row = json::parse(seen.body, nullptr, false);
            // One failed read ends the test, even where other messages could still be followed;
            // Failed names the message concerned.
            if (seen.status != 200 || !row.is_object()) {
                return session.Failed(seen, "test " + route + ": #" + Cell(body["ids"][i]));
            }
            rows[i] = row;
            allFinal = allFinal && Final(Cell(Field(row, "state")));
        }
        // The deadline is tested after a full round, so by now each row has been read at least
        // once and the report below has real states to show.
        if (allFinal || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // The pauses run 100, 200, 400, 800 and then 1000 ms, quick for a fast delivery and light
        // on the relay for a slow one. The last is shortened to the time left; if that has just
        // passed, sleep_for returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            pause, deadline - std::chrono::steady_clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
    int status = 0;
    bool failed = false;
    for (const json& row : rows) {
        const std::string state = Cell(Field(row, "state"));
        // An end other than "delivered" is a failure. It outranks a message still on its way: with
        // one expired and one queued, the status is kOperatorMessageFailed.
        failed = failed || (Final(state) && state != "delivered");
        if (!Final(state)) {
            status = kOperatorNotFinal;
        }
    }
    if (failed) {
        status = kOperatorMessageFailed;
    }
    if (session.asJson) {
        session.PrintJson({{"route", route}, {"messages", rows}});
        return status;
    }
    for (const json& row : rows) {
        const std::string state = Cell(Field(row, "state"));
        std::string line =
            "#" + Cell(Field(row, "id")) + " " + Cell(Field(row, "recipient")) + " " + state;
        // The report is shown whenever there is one; the remark about the timeout is for rows that
        // have none and are not final.
        if (!Field(row, "report").is_null()) {
            line += ": " + Cell(Field(row, "report"));
        } else if (!Final(state)) {
            line += " (not final after " + std::to_string(timeoutS) + " s)";
        }
        std::fprintf(session.out, "%s\n", line.c_str());
    }
    return status;
}

}  // namespace

// The options write straight into this object's members, so it must stay in place until app has
// parsed. Members such as url_, json_, ids_ and yes_ are shared between commands, which works
// because Run carries out a single command.
OperatorCli::OperatorCli(CLI::App& app) {
    const auto common = [this](CLI::App* command) {
        command
            ->add_option("--url", url_,
                         "the relay's address (default: from the configuration's listen and port)")
            ->check([](const std::string& url) {
                // A check returns its complaint, and an empty string means that the value is
                // accepted. rfind from position 0 tests just the beginning of the text.
                return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0
                           ? std::string()
                           : std::string("expected http://HOST:PORT or https://HOST:PORT");
            });
        command->add_flag("--json", json_, "print JSON for scripts instead of a table");
    };
    queue_ = app.add_subcommand("queue", "list, show, cancel or resend the relay's messages");
    // "queue" alone does nothing, so exactly one of its subcommands must follow.
    queue_->require_subcommand(1);
    queue_->fallthrough();
    common(queue_);
    list_ = queue_->add_subcommand("list", "the newest messages, newest first");
    list_->add_option("--state", state_, "only messages in this state");
    list_->add_option("--recipient", recipient_, "only messages to this number (any form)");
    list_->add_option("--since", since_,
                      "only messages queued since then: RFC 3339 time or a duration (2h)");
    // The range is checked only when the option is given, which leaves 0 free to mean "not given"
    // in Run.
    list_->add_option("--limit", limit_, "at most this many (1 to 1000, default 100)")
        ->check(CLI::Range(1, 1000));
    show_ = queue_->add_subcommand("show", "one message with its attempts");
    // ids_ is a list and would take several values; expected(1) holds "show" to one, which Run
    // then reads with at(0).
    show_->add_option("ID", ids_, "the message's id")->required()->expected(1);
    cancel_ = queue_->add_subcommand("cancel", "cancel messages not yet sent (queued, held)");
    cancel_->add_option("ID", ids_, "the messages' ids")->required();
    cancel_->add_flag("--yes", yes_, "do not ask for confirmation");
    resend_ = queue_->add_subcommand(
        "resend",
        "send again, as new messages, messages that ended unknown, refused, expired "
        "or not delivered");
    resend_->add_option("ID", ids_, "the messages' ids")->required();
    resend_->add_flag("--yes", yes_, "do not ask for confirmation");
    for (CLI::App* command : {list_, show_, cancel_, resend_}) {
        // Lets an option that the subcommand does not know pass up to "queue", so that --json and
        // --url also work behind it, as in "queue list --json".
        command->fallthrough();
    }
    routes_ = app.add_subcommand("routes", "each route with its recipients, rate and buckets");
    common(routes_);
    routes_->fallthrough();
    test_ = app.add_subcommand(
        "test", "queue a test message through ROUTE as Alertmanager would and wait for its end");
    common(test_);
    test_->add_option("ROUTE", route_, "the route's name")->required();
    test_->add_option("TEXT", text_, "the alert's summary (default: a line naming the host)");
    test_->add_option("--timeout", timeoutS_, "wait at most this many seconds (default 60)")
        ->check(CLI::Range(1, 3600));
    test_->fallthrough();
}

bool OperatorCli::Chosen() const {
    return queue_->parsed() || routes_->parsed() || test_->parsed();
}

// To be called after parsing, once Chosen is true: "test" is not looked for but taken as what is
// left when no other command matched.
int OperatorCli::Run(const std::string& configFile, std::FILE* out, std::FILE* err) {
    std::string token;
    std::string url = url_;
    // Read even when --url is given, because the token comes from it. A configuration that cannot
    // be loaded is an error only if the address was to come from it too; with --url the command
    // goes on with an empty token.
    const LoadedRelayConfig loaded = LoadRelayConfig(configFile);
    if (loaded.config) {
        token = loaded.config->token;
        if (url.empty()) {
            url = RelayUrl(*loaded.config);
        }
    } else if (url.empty()) {
        std::fprintf(err, "kalvex-smsd: %s\n", loaded.error.c_str());
        return kOperatorConfig;
    }
    Session session{RelayClient(url, token, kRequestTimeoutMs), json_, out, err};
    if (list_->parsed()) {
        std::vector<std::pair<std::string, std::string>> query;
        for (const auto& [name, value] : {std::pair<const char*, std::string>{"state", state_},
                                          {"recipient", recipient_},
                                          {"since", since_},
                                          {"limit", limit_ == 0 ? "" : std::to_string(limit_)}}) {
            // Options not given are left out of the query, so the relay's own defaults apply to
            // them.
            if (!value.empty()) {
                query.emplace_back(name, value);
            }
        }
        return List(session, query);
    }
    if (show_->parsed()) {
        return Show(session, ids_.at(0));
    }
    if (cancel_->parsed() || resend_->parsed()) {
        const bool resend = resend_->parsed();
        const char* act = resend ? "resend" : "cancel";
        if (!yes_) {
            // Tested before asking, so that a script is told to give --yes instead of hanging on a
            // question or having its input read as the answer.
            if (::isatty(STDIN_FILENO) == 0) {
                std::fprintf(err,
                             "kalvex-smsd: queue %s: standard input is not a terminal, so "
                             "nobody can confirm: give --yes to %s without asking\n",
                             act, act);
                return kOperatorUsage;
            }
            // The question names what will be touched: ids 5 and 6 give "Cancel #5, #6 (2
            // messages)?", a single id "Cancel #5?".
            std::string listed;
            for (const std::int64_t id : ids_) {
                listed += (listed.empty() ? "#" : ", #") + std::to_string(id);
            }
            const std::string question =
                std::string(resend ? "Resend " : "Cancel ") + listed +
                (ids_.size() == 1 ? "?" : " (" + std::to_string(ids_.size()) + " messages)?");
            if (!Confirmed(question, err)) {
                std::fprintf(err, "kalvex-smsd: queue %s: not confirmed, nothing done\n", act);
                return kOperatorDeclined;
            }
        }
        return Act(session, ids_, resend);
    }
    if (routes_->parsed()) {
        return Routes(session);
    }
    return Test(session, route_, text_, timeoutS_);
}

}  // namespace kalvex::relay
