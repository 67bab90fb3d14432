// The exchange made with bare libcurl, a fresh easy handle per call.
#include "bare_curl.h"

#include <curl/curl.h>

#include <memory>

#include "curl_handles.h"

namespace kalvex::bench {
namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning any number other
// than the bytes received would abort the transfer.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

bool BareCurlExchange(const Exchange& exchange, CurlTrust trust, const std::string& trustLocation) {
    CurlEasy easy(curl_easy_init());
    if (!easy) {
        return false;
    }
    // A header name with nothing after the colon removes the header libcurl would add itself.
    // Without "Expect:" a larger body could wait for a 100 Continue answer.
    curl_slist* list = curl_slist_append(nullptr, "Accept:");
    list = curl_slist_append(list, "Expect:");
    for (const auto& [name, value] : exchange.headers) {
        if (name != "User-Agent") {
            list = curl_slist_append(list, (name + ": " + value).c_str());
        }
    }
    // libcurl does not copy the list, so its owner has to live until the transfer has ended.
    CurlHeaderList headers(list);
    std::string answer;
    const std::string url = exchange.Url();
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Setting the body also makes the request a POST. libcurl keeps only the pointer, so
    // `exchange.body` must stay unchanged until the transfer returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, exchange.body.c_str());
    // With an explicit size libcurl does not measure the body with strlen, which would stop at a
    // zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; Kalvex Sender; Windows)");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    // Each branch clears the other source so that just one is trusted; any other `trust` value
    // leaves libcurl's defaults in place.
    if (trust == CurlTrust::CaFile) {
        curl_easy_setopt(e, CURLOPT_CAINFO, trustLocation.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    } else if (trust == CurlTrust::CaPath) {
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, trustLocation.c_str());
    }
    long status = 0;
    // A complete 404 answer still gives CURLE_OK here, so the status is tested separately, and the
    // body is judged only after a 200.
    return curl_easy_perform(e) == CURLE_OK &&
           curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
           IsAcceptedAnswer(answer);
}

}  // namespace kalvex::bench
