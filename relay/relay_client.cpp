// Requests to the relay's API with libcurl, behind its RAII handles.
#include "relay_client.h"

#include "curl_handles.h"

namespace kalvex::relay {

// Builds the base URL of a relay from its configuration and sends it single, blocking HTTP
// requests. Get and Post both end in Request, which makes a fresh curl handle and header list for
// the call, so calls share nothing but the base URL, token and time limit set at construction. The
// outcome comes back in a RelayAnswer: a status and body when an answer came, otherwise an error
// and whether the relay may have been reached.
std::string RelayUrl(const RelayConfig& config) {
    std::string host = config.listen;
    if (host == "0.0.0.0" || host.empty()) {
        host = "127.0.0.1";
    } else if (host == "::" || host == "[::]") {
        host = "::1";
    }
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(config.port);
}

RelayClient::RelayClient(std::string baseUrl, std::string token, long timeoutMs)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), timeoutMs_(timeoutMs) {
    // Request joins base URL and target as they are, so trailing slashes would double up with a
    // target that starts with one.
    while (!baseUrl_.empty() && baseUrl_.back() == '/') {
        baseUrl_.pop_back();
    }
}

RelayAnswer RelayClient::Get(const std::string& target) {
    return Request(false, target, "");
}

RelayAnswer RelayClient::Post(const std::string& target, const std::string& jsonBody) {
    return Request(true, target, jsonBody);
}

RelayAnswer RelayClient::Request(bool post, const std::string& target, const std::string& body) {
    RelayAnswer answer;
    if (!EnsureCurlInitialised()) {
        answer.error = "libcurl could not be initialised";
        return answer;
    }
    CurlEasy curl(curl_easy_init());
    CurlHeaderList headers(curl_slist_append(nullptr, "Accept: application/json"));
    if (post && headers) {
        curl_slist_append(headers.get(), "Content-Type: application/json");
    }
    const std::string authorization = "Authorization: Bearer " + token_;
    if (!token_.empty() && headers) {
        curl_slist_append(headers.get(), authorization.c_str());
    }
    if (!curl || !headers) {
        answer.error = "no memory for the request";
        return answer;
    }
    const std::string url = baseUrl_ + target;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    if (post) {
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying; `body` outlives the transfer below. The
        // explicit size lets a body hold NUL bytes.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs_);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(curl.get());
    // An HTTP status such as 404 is not a failure here: it arrives as CURLE_OK with its status and
    // body. On a real failure a partly received body is dropped.
    if (code != CURLE_OK) {
        answer.error = curl_easy_strerror(code);
        answer.reached = !NothingSent(code);
        answer.body.clear();
        return answer;
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace kalvex::relay
