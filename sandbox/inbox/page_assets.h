// The inbox's web page: its files, built into the program from page/.
#pragma once

#include <string_view>
#include <vector>

namespace kalvex::sandbox::inbox {

struct PageAsset {
    std::string_view path;  // where it is served, e.g. "/"
    std::string_view contentType;
    std::string_view body;
};

const std::vector<PageAsset>& PageAssets();

}  // namespace kalvex::sandbox::inbox
