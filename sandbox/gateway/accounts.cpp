// Reading the account list and matching logins and passwords through their
// digests in constant time.
#include "accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace kalvex::sandbox {

// Turns the configured text into entries whose login and password are hashed once here, so that
// Find hashes only what a request brings and compares digests of equal length. Parsing stops with
// an AccountsError at the first bad entry, so no partial list is returned. An empty list or a
// trailing comma counts as an entry without a colon and is refused: "a:b," fails at entry 2. A
// password may be empty and may contain colons, but no comma.
Accounts Accounts::Parse(std::string_view list) {
    Accounts accounts;
    std::size_t position = 0;
    std::size_t start = 0;
    while (true) {
        ++position;
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            throw AccountsError("account entry " + std::to_string(position) +
                                " is not of the form login:password");
        }
        const Entry parsed{std::string(entry.substr(0, colon)), Sha256(entry.substr(0, colon)),
                           Sha256(entry.substr(colon + 1))};
        // Unique logins mean that at most one entry can match in Find, and that a login is enough
        // to identify an account.
        const bool duplicate =
            std::any_of(accounts.entries_.begin(), accounts.entries_.end(),
                        [&](const Entry& known) { return known.login == parsed.login; });
        if (duplicate) {
            throw AccountsError("account entry " + std::to_string(position) +
                                " repeats the login of an earlier entry");
        }
        accounts.entries_.push_back(parsed);
        if (end == list.size()) {
            return accounts;
        }
        start = end + 1;
    }
}

std::optional<std::size_t> Accounts::Find(std::string_view login, std::string_view password) const {
    const Digest loginDigest = Sha256(login);
    const Digest passwordDigest = Sha256(password);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const bool loginMatches =
            CRYPTO_memcmp(entries_[i].login.data(), loginDigest.data(), loginDigest.size()) == 0;
        const bool passwordMatches =
            CRYPTO_memcmp(entries_[i].password.data(), passwordDigest.data(),
                          passwordDigest.size()) == 0;
        // `&` rather than `&&`, and no early return, so that the work done does not depend on
        // which part matched or where.
        if (loginMatches & passwordMatches) {
            found = i;
        }
    }
    return found;
}

std::vector<std::string> Accounts::Logins() const {
    std::vector<std::string> logins;
    for (const Entry& entry : entries_) {
        logins.push_back(entry.name);
    }
    return logins;
}

Accounts::Digest Accounts::Sha256(std::string_view text) {
    Digest digest{};
    unsigned int length = 0;
    // The length is checked too, so a digest that does not fill the array is an error rather than
    // being padded with zeros.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return digest;
}

}  // namespace kalvex::sandbox
