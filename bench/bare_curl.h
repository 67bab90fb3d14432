// The exchange made the straightforward way with libcurl: a fresh easy
// handle per call, the same POST, headers and body as the library.
#pragma once

#include <string>

#include "exchange.h"

namespace kalvex::bench {

enum class CurlTrust {
    Default,  // libcurl's built-in settings: the bundle file (and the directory)
    CaFile,   // only the given PEM file (CAINFO), no directory
    CaPath,   // only the hashed directory (CAPATH), no bundle file
};

// One exchange; true when the answer was 200 with an accepted message.
// `trustLocation` is the file (CaFile) or directory (CaPath).
bool BareCurlExchange(const Exchange& exchange, CurlTrust trust, const std::string& trustLocation);

}  // namespace kalvex::bench
