// The page's embedded files with their paths and content types.
#include "page_assets.h"

#include <cstddef>

// Written at build time from page/ by cmake/EmbedFile.cmake.
namespace kalvex::sandbox::inbox::embedded {
extern const unsigned char kIndexHtml[];
extern const std::size_t kIndexHtmlSize;
extern const unsigned char kInboxJs[];
extern const std::size_t kInboxJsSize;
extern const unsigned char kInboxCss[];
extern const std::size_t kInboxCssSize;
}  // namespace kalvex::sandbox::inbox::embedded

namespace kalvex::sandbox::inbox {
namespace {

std::string_view View(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

const std::vector<PageAsset>& PageAssets() {
    static const std::vector<PageAsset> kAssets = {
        {"/", "text/html; charset=utf-8", View(embedded::kIndexHtml, embedded::kIndexHtmlSize)},
        {"/inbox.js", "text/javascript; charset=utf-8",
         View(embedded::kInboxJs, embedded::kInboxJsSize)},
        {"/inbox.css", "text/css; charset=utf-8",
         View(embedded::kInboxCss, embedded::kInboxCssSize)},
    };
    return kAssets;
}

}  // namespace kalvex::sandbox::inbox
