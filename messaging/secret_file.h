// Files that may hold a secret (a settings file, a password file): who may
// own them and who may read or write them, and how they are read. Such a
// file may be group-readable (root:nagios 0640, as Debian keeps a service's
// secrets); it is refused when others may read it, when its group or others
// may write it, or when it belongs to a user other than the caller or root.
// Every refusal names the command that fixes it without locking the group's
// reader out. No message ever holds a byte of the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kalvex::messaging {

// Why a file at `path` with `mode` (st_mode) and `owner` may not hold a
// secret for the process user `caller`, with the command that fixes it; ""
// when it may.
std::string SecretFileRefusal(const std::string& path, mode_t mode, uid_t owner, uid_t caller);

struct SecretFile {
    bool missing = false;  // it does not exist (no error then)
    std::string text;      // its bytes
    std::string error;     // why it cannot be used; "" when it can
};

// The bytes of the regular file at `path`, at most `maxBytes`, checked by
// SecretFileRefusal for the calling process's user. A FIFO or device in its
// place is refused without blocking.
SecretFile ReadSecretFile(const std::string& path, std::size_t maxBytes);

// The password kept in the file at `path` (`password_file = PATH` of a
// settings file, or a systemd credential): its first line without the line
// break, checked as ReadSecretFile checks. nullopt with `error` set when the
// file cannot be used or its first line is empty.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error);

// `text` as one word of a POSIX shell command (in single quotes when it
// holds anything but letters, digits and "/._-+:@,=").
std::string ShellWord(const std::string& text);

}  // namespace kalvex::messaging
