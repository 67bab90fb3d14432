// The status page's files with their headers, and its data.
#include "status_page.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "http_answers.h"

// Written at build time from page/ by cmake/EmbedFile.cmake.
namespace kalvex::relay::embedded {
extern const unsigned char kStatusHtml[];
// The size travels with the bytes because sizeof cannot be taken of an array declared without its
// length.
extern const std::size_t kStatusHtmlSize;
extern const unsigned char kStatusJs[];
extern const std::size_t kStatusJsSize;
extern const unsigned char kStatusCss[];
extern const std::size_t kStatusCssSize;
}  // namespace kalvex::relay::embedded

namespace kalvex::relay {
namespace {

constexpr std::size_t kNewestMessages = 50;

// Holds views only; the bytes behind them are static, so nothing is copied until an answer is
// built.
struct Asset {
    std::string_view path;
    std::string_view contentType;
    std::string_view body;
};

std::string_view View(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

// The one list of the page's files: AddRoutes() makes a route from each entry and ServeAsset()
// looks the request's path up in it, so a new file needs only a new entry here.
const Asset kAssets[] = {
    {"/", "text/html; charset=utf-8", View(embedded::kStatusHtml, embedded::kStatusHtmlSize)},
    {"/status.js", "text/javascript; charset=utf-8",
     View(embedded::kStatusJs, embedded::kStatusJsSize)},
    {"/status.css", "text/css; charset=utf-8",
     View(embedded::kStatusCss, embedded::kStatusCssSize)},
};

}  // namespace

StatusPage::StatusPage(StatusSources sources, std::function<bool(const ExchangePtr&)> authorized)
    : sources_(std::move(sources)), authorized_(std::move(authorized)) {}

void StatusPage::AddRoutes(server::Router& router) {
    for (const Asset& asset : kAssets) {
        // The handlers keep `this`, so the page must stay at its address while the router can call
        // them.
        router.Add("GET", std::string(asset.path), std::string(asset.path),
                   [this](ExchangePtr exchange) { ServeAsset(exchange); });
    }
    router.Add("GET", "/api/v1/status", "/api/v1/status",
               [this](ExchangePtr exchange) { GetStatus(exchange); });
}

void StatusPage::ServeAsset(const ExchangePtr& exchange) {
    for (const Asset& asset : kAssets) {
        // The match is exact, byte for byte.
        if (asset.path != exchange->Request().path) {
            continue;
        }
        server::HttpResponse response;
        response.contentType = std::string(asset.contentType);
        response.body = std::string(asset.body);
        // "no-cache" lets a browser store the file but makes it ask again before using it, so a
        // newly built page is not hidden by an old copy. The policy allows scripts and styles from
        // this origin only and no inline ones, so they must stay in files of their own; the page
        // may fetch data from this origin alone.
        response.headers = {
            {"Cache-Control", "no-cache"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
             "img-src 'self' data:; base-uri 'none'; form-action 'none'; "
             "frame-ancestors 'none'"},
        };
        response.logOutcome = "page";
        exchange->Respond(std::move(response));
        return;
    }
    exchange->Respond(ErrorResponse(404, "no such page"));
}

void StatusPage::GetStatus(const ExchangePtr& exchange) {
    // authorized_ has already answered when it returns false, so a second Respond() must not
    // follow.
    if (!authorized_(exchange)) {
        return;
    }
    try {
        exchange->Respond(JsonResponse(200, StatusJson(sources_, kNewestMessages)));
    } catch (const QueueError& failure) {
        exchange->Respond(
            ErrorResponse(503, std::string("the queue cannot be read: ") + failure.what()));
    }
}

}  // namespace kalvex::relay
