// Owning handles for libcurl objects, and libcurl's one-time initialisation.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace kalvex {

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Runs curl_global_init once per process, on first use and thread-safely
// (loading the library runs nothing). False when it failed.
bool EnsureCurlInitialised();

}  // namespace kalvex
