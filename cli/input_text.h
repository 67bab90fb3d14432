// The message text as the sender gets it: read from an argument or standard
// input, in the input's character set, and converted to the Windows-1250
// bytes the library takes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kalvex::cli {

// Input beyond this many bytes is refused: no text message is that long.
constexpr std::size_t kMaxInputBytes = 64 * 1024;

// All of file descriptor `fd` up to its end, with one trailing line break
// ("\n" or "\r\n") removed; nullopt with `problem` set when it cannot be read
// or is longer than kMaxInputBytes.
std::optional<std::string> ReadInputText(int fd, std::string& problem);

struct ConvertedText {
    std::string windows1250;   // the text for the library
    std::size_t replaced = 0;  // characters Windows-1250 cannot hold, replaced
};

// `bytes` in character set `charset` converted to Windows-1250 with iconv. A
// character Windows-1250 cannot hold becomes its plain form (PlainForm) or
// "?", and is counted; with `strict` it refuses the text instead. A leading
// byte order mark is dropped. Refused (nullopt, `problem` set): more than
// kMaxInputBytes, an unknown character set, input that is not valid in it
// (naming the byte offset), and an empty or blank text.
std::optional<ConvertedText> ConvertText(const std::string& bytes, const std::string& charset,
                                         bool strict, std::string& problem);

// Windows-1250 bytes as UTF-8; a byte the code page leaves unassigned
// becomes U+FFFD.
std::string Windows1250ToUtf8(const std::string& text);

}  // namespace kalvex::cli
