// Handing a message to a kalvex-smsd relay over HTTP and reading its answer.
#include "relay_handoff.h"

#include <nlohmann/json.hpp>

#include "curl_handles.h"

namespace kalvex::cli {
namespace {

using nlohmann::json;

// One line per recipient of a message the relay queued; `ids` holds its id
// for each recipient, or is null when the answer could not be read.
void WriteQueued(const RelayHandoff& handoff, const json& ids, std::FILE* out) {
    // In quiet mode the condition fails at once and nothing is written.
    for (std::size_t i = 0; i < handoff.recipients.size() && !handoff.quiet; ++i) {
        // Indexing a const array is not range-checked, so `ids` must hold one entry per recipient.
        // HandToRelay compares the sizes first and passes null when they differ, which gives each
        // recipient a null id.
        const json id = ids.is_array() ? ids[i] : json();
        if (handoff.json) {
            std::fprintf(
                out, "%s\n",
                json{{"recipient", handoff.recipients[i]}, {"result", "queued"}, {"relay_id", id}}
                    .dump()
                    .c_str());
        } else if (id.is_null()) {
            std::fprintf(out, "%s: queued by the relay, id unknown\n",
                         handoff.recipients[i].c_str());
        } else {
            // The id is printed as JSON, whatever its type: a number 17 appears as 17, a string
            // with its quotes.
            std::fprintf(out, "%s: queued by the relay, id %s\n", handoff.recipients[i].c_str(),
                         id.dump().c_str());
        }
    }
}

}  // namespace

int HandToRelay(const RelayHandoff& handoff, std::FILE* out, std::FILE* err) {
    // A slash is added only when the base URL does not end in one, so both spellings lead to the
    // same path without a double slash.
    const std::string url = handoff.url +
                            (!handoff.url.empty() && handoff.url.back() == '/' ? "" : "/") +
                            "api/v1/messages";
    const std::string body = json{{"to", handoff.recipients}, {"text", handoff.utf8Text}}.dump();
    CurlEasy curl(curl_easy_init());
    // libcurl copies neither this list nor the request body, so both must live until
    // curl_easy_perform has returned.
    CurlHeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!curl || !headers) {
        std::fprintf(err, "kalvex-sms: not handed to the relay: no memory for the request\n");
        return 4;
    }
    std::string answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Other schemes that libcurl may support, such as file, are refused even if the URL names
    // them.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    // With the size given, libcurl does not have to search for the end of the body.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // Seconds become whole milliseconds, so 2.5 gives 2500. The cast drops any fraction, and
    // libcurl takes 0 as no time limit.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                     static_cast<long>(handoff.timeoutSeconds * 1000));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    // Keeps libcurl from using signals for its timeouts, which could disturb the rest of the
    // process.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(curl.get());
    // Stays 0 when no response line came. It can also be 202 while `code` is an error, if the
    // connection broke during the body, which is why the status is looked at before `code`.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // With exceptions turned off, a malformed answer yields a discarded value. That is not an
    // object, so the checks below treat it like a missing answer.
    const json reply = code == CURLE_OK ? json::parse(answer, nullptr, false) : json();
    // contains() first: operator[] of a const object without the key is undefined.
    const bool idsRead = reply.is_object() && reply.contains("ids") && reply["ids"].is_array() &&
                         reply["ids"].size() == handoff.recipients.size();
    if (status == 202) {
        // The relay answers 202 only after its commit: queued, whatever
        // became of the rest of the answer. Sending again would send twice.
        if (!idsRead) {
            std::fprintf(err,
                         "kalvex-sms: queued (ids unknown): the relay answered 202 after its "
                         "commit, but its answer could not be read%s%s\n",
                         code != CURLE_OK ? ": " : "",
                         code != CURLE_OK ? curl_easy_strerror(code) : "");
        }
        WriteQueued(handoff, idsRead ? reply["ids"] : json(), out);
        return 0;
    }
    if (code != CURLE_OK) {
        // One answer decides both the wording and the exit status, so the advice about retrying
        // cannot differ from what a script sees.
        const bool safe = NothingSent(code);
        std::fprintf(err, "kalvex-sms: %s the relay: %s%s\n",
                     safe ? "not handed to" : "no answer from", curl_easy_strerror(code),
                     safe ? " (nothing sent: a retry is safe)"
                          : " (the message may be queued: a retry may send it twice)");
        return safe ? 4 : 5;
    }
    const std::string why = reply.is_object() && reply["error"].is_string()
                                ? reply["error"].get<std::string>() +
                                      (reply.contains("fields") ? " " + reply["fields"].dump() : "")
                                : "HTTP status " + std::to_string(status);
    std::fprintf(err, "kalvex-sms: the relay answered %ld: %s\n", status, why.c_str());
    if (status == 503) {
        return 4;  // the relay kept nothing
    }
    return status == 400 ? 65 : 3;
}

}  // namespace kalvex::cli
