// Owning handles for libcurl objects, libcurl's one-time initialisation, and
// the small helpers every plain HTTP client of ours uses with them.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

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

// A CURLOPT_WRITEFUNCTION that appends the body to the std::string given as
// CURLOPT_WRITEDATA.
std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* target);

// True for the libcurl results by which nothing of a request can have
// reached its server (the name not resolved, no connection, a URL unusable).
bool NothingSent(CURLcode code);

}  // namespace kalvex
