// The error a failure of the database is reported as: Error, or the caller's
// own type for its store, chosen when the connection is opened.
#pragma once

#include <stdexcept>
#include <string>

namespace kalvex::sqlite {

// The database could not be read or written (a full disk, a read-only or a
// broken file, a statement that broke a constraint); the text is SQLite's.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws the exception a failure is reported as. A program gives its own
// (ThrowAs<QueueError>) so that its callers catch one type for its store,
// whatever the store is kept in.
using Thrower = void (*)(const std::string& message);

template <class E>
[[noreturn]] void ThrowAs(const std::string& message) {
    throw E(message);
}

// Throws through `thrower` (Error when it is null, or should it return).
[[noreturn]] inline void Throw(Thrower thrower, const std::string& message) {
    if (thrower != nullptr) {
        thrower(message);
    }
    throw Error(message);
}

}  // namespace kalvex::sqlite
