// Choosing and loading the certificates a call trusts: the build's CA file,
// or the system's store.
#include "trust_store.h"

#include <dirent.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace kalvex {
namespace {

// A name OpenSSL's directory lookup uses: eight hex digits, ".", a digit.
bool IsHashLinkName(const char* name) {
    // The length test comes first so that indexes 8 and 9 exist. Characters after the first digit
    // are not examined: "0a1b2c3d.0" and "0a1b2c3d.10" both pass, "0a1b2c3d.r0" does not.
    if (std::strlen(name) < 10 || name[8] != '.') {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return std::isdigit(static_cast<unsigned char>(name[9])) != 0;
}

bool HoldsHashLinks(const char* directory) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) {
        return false;
    }
    // One matching name is enough; whether the entry leads to a readable certificate is not
    // checked.
    while (const dirent* entry = readdir(dir.get())) {
        if (IsHashLinkName(entry->d_name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

const std::string& SystemCertificateDirectory() {
    // Initialised by the first caller while concurrent callers wait, then fixed: a directory that
    // gains hash links later is noticed only after a restart.
    static const std::string directory = [] {
        std::unique_ptr<CURL, void (*)(CURL*)> probe(curl_easy_init(), curl_easy_cleanup);
        char* path = nullptr;
        if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &path) == CURLE_OK &&
            path != nullptr && HoldsHashLinks(path)) {
            return std::string(path);
        }
        return std::string();
    }();
    return directory;
}

CURLcode ApplyTrustStore(CURL* easy, const std::string& caFile,
                         const std::string& systemDirectory) {
    if (!caFile.empty()) {
        const CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
        // Clearing the directory keeps trust to `caFile` alone; otherwise libcurl's built-in
        // directory would still be consulted beside it.
        return rc != CURLE_OK ? rc : curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    const std::string& directory =
        systemDirectory.empty() ? SystemCertificateDirectory() : systemDirectory;
    if (directory.empty()) {
        return CURLE_OK;  // libcurl's default bundle file
    }
    // The bundle file is cleared first, or OpenSSL would load it as well and the saving of the
    // directory lookup would be lost.
    const CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    return rc != CURLE_OK ? rc : curl_easy_setopt(easy, CURLOPT_CAPATH, directory.c_str());
}

}  // namespace kalvex
