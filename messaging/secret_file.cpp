// Checking a secret file's owner and mode, and reading it.
#include "secret_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kalvex::messaging {
namespace {

constexpr std::size_t kMaxPasswordFileBytes = 4096;

std::string UserName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    // The entry lives in storage that the next getpwuid call may overwrite, so the name is copied
    // at once. A user id without an account is shown as its number.
    return entry != nullptr ? std::string(entry->pw_name) : std::to_string(uid);
}

std::string ModeText(mode_t mode) {
    char text[8];
    // The mask drops the file type bits and leaves at most four octal digits, so the text fits the
    // buffer: a regular file's mode shows as "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Closes the descriptor it holds.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::string ShellWord(const std::string& text) {
    // Empty text is not plain: it has to be quoted as '' to remain a word in the command.
    const bool plain =
        !text.empty() && text.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                             "/._-+:@,=") == std::string::npos;
    if (plain) {
        return text;
    }
    std::string word = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: "it's" becomes 'it'\''s'.
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

std::string SecretFileRefusal(const std::string& path, mode_t mode, uid_t owner, uid_t caller) {
    std::string problems;
    std::string commands;
    const std::string file = ShellWord(path);
    // Root is accepted as owner beside the caller.
    if (owner != caller && owner != 0) {
        problems = "it belongs to " + UserName(owner) + ", not to " +
                   (caller == 0 ? std::string("root") : UserName(caller) + " or root");
        commands = "chown " + ShellWord(UserName(caller)) + " " + file;
    }
    // Reading by the group is allowed, writing by it is not: mode 0640 passes, 0660 is refused for
    // writing, and 0644 for reading by others.
    const bool othersRead = (mode & S_IROTH) != 0;
    const bool someoneWrites = (mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersRead || someoneWrites) {
        if (!problems.empty()) {
            problems += ", and ";
        }
        problems += othersRead && someoneWrites
                        ? "others may read it and its group or others may write it"
                    : othersRead ? "others may read it"
                                 : "its group or others may write it";
        problems += " (mode " + ModeText(mode) + ")";
        // With both problems present the two commands are joined by "&&", so chmod runs only after
        // chown has succeeded.
        commands += (commands.empty() ? "" : " && ") + std::string("chmod g-w,o-rwx ") + file;
    }
    if (problems.empty()) {
        return "";
    }
    return path + " may hold a secret, but " + problems + "; run: " + commands;
}

SecretFile ReadSecretFile(const std::string& path, std::size_t maxBytes) {
    SecretFile file;
    // Non-blocking, so that a FIFO in its place is refused below instead of
    // waiting for a writer; a regular file reads as usual.
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) {
        // `missing` lets a caller tell an absent file from one that exists but cannot be opened;
        // `error` is set in both cases.
        file.missing = errno == ENOENT;
        file.error = path + ": " + std::strerror(errno);
        return file;
    }
    struct stat info {};
    // The open descriptor is examined, not the path, so the checks apply to the very file that is
    // read below even if the path is replaced meanwhile.
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        file.error = path + ": not a regular file";
        return file;
    }
    file.error = SecretFileRefusal(path, info.st_mode, info.st_uid, geteuid());
    if (!file.error.empty()) {
        return file;
    }
    char chunk[4096];
    ssize_t n = 0;
    // Reading stops once the text exceeds the limit, so at most one chunk more than `maxBytes` is
    // held. With a limit of 4096, a file of exactly 4096 bytes passes and one of 4097 is refused.
    while ((n = read(fd.Get(), chunk, sizeof chunk)) > 0 && file.text.size() <= maxBytes) {
        file.text.append(chunk, static_cast<std::size_t>(n));
    }
    if (n < 0) {
        file.error = path + ": " + std::strerror(errno);
    } else if (file.text.size() > maxBytes) {
        file.error = path + ": longer than " + std::to_string(maxBytes) + " bytes";
    }
    // A failed read or an oversized file hands back no partial text: `text` is empty whenever
    // `error` is set.
    if (!file.error.empty()) {
        file.text.clear();
    }
    return file;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error) {
    const SecretFile file = ReadSecretFile(path, kMaxPasswordFileBytes);
    if (!file.error.empty()) {
        error = "password file " + file.error;
        return std::nullopt;
    }
    // Only the first line counts; without a line break find gives npos and the whole text is
    // taken. One "\r" is dropped for files with CRLF line ends, while blanks stay part of the
    // password: "abc \r\nnote" gives "abc ".
    std::string password = file.text.substr(0, file.text.find('\n'));
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        error = "password file " + path + ": its first line is empty";
        return std::nullopt;
    }
    return password;
}

}  // namespace kalvex::messaging
