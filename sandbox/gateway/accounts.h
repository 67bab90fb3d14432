// The accounts that may use the gateway. Passwords are kept only as SHA-256
// digests; logins and passwords are compared through their digests in
// constant time. The login is kept too, as the account's name that the
// inbox shows. Nothing here prints a login or a password, and error texts
// name entries by position, never by content.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex::sandbox {

// Thrown for an account list that cannot be used.
class AccountsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Accounts {
  public:
    // The accounts of `list`: "login:password[,login:password...]". The
    // password is everything after the first colon of its entry.
    static Accounts Parse(std::string_view list);

    // The index of the account whose login and password match, or nullopt.
    // Every account is compared, so the time taken does not tell which
    // account, or whether the login or the password, differed.
    std::optional<std::size_t> Find(std::string_view login, std::string_view password) const;

    std::size_t Size() const { return entries_.size(); }
    // The login of account `index`, in the order of the list.
    const std::string& Login(std::size_t index) const { return entries_.at(index).name; }
    std::vector<std::string> Logins() const;

  private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        std::string name;
        Digest login;
        Digest password;
    };

    static Digest Sha256(std::string_view text);

    std::vector<Entry> entries_;
};

}  // namespace kalvex::sandbox
