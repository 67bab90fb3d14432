// Reading the text (from an argument or standard input) and converting it to
// Windows-1250 with iconv, with plain forms for what it cannot hold.
#include "input_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "iconv_converter.h"
#include "plain_forms.h"
#include "unicode_text.h"

namespace kalvex::cli {
namespace {

// Takes text from a descriptor or an argument to Windows-1250 in two conversions, with UTF-32LE in
// between. At four bytes per character, the place where the second conversion stops identifies one
// whole character, which ConvertText can then name, drop or replace before going on behind it.
// Functions that can fail return nullopt and put the reason in `problem`.
constexpr char32_t kByteOrderMark = 0xFEFF;

// Needs four bytes from `offset` on. The bytes AC 20 00 00 give 0x20AC; without the cast to
// unsigned char, AC could be sign-extended and spoil the upper bits.
char32_t CodePointAt(const std::string& utf32le, std::size_t offset) {
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(utf32le[offset + i]));
    };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

// Pads to at least four hex digits: U+0020, but U+1F600. Even eight digits fit the buffer.
std::string CodePointName(char32_t c) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
    return name;
}

// Looks at converted bytes, where A0 is the no-break space. An empty string counts as blank too,
// so ConvertText tests for empty first to give that its own message.
bool IsBlank(const std::string& windows1250) {
    for (const char c : windows1250) {
        if (std::strchr(" \t\r\n\v\f\xA0", c) == nullptr) {
            return false;
        }
    }
    return true;
}

// The input's characters as UTF-32LE, or nullopt with `problem` naming the
// byte offset of the first thing that is not a character of `charset`.
std::optional<std::string> ToUtf32(const std::string& bytes, const std::string& charset,
                                   std::string& problem) {
    messaging::IconvConverter decoder("UTF-32LE", charset.c_str());
    if (!decoder.Ok()) {
        problem = "unknown character set '" + charset + "' (see iconv --list)";
        return std::nullopt;
    }
    std::string utf32;
    const messaging::IconvConverter::Step step = decoder.Convert(bytes, 0, utf32);
    if (step.error != 0) {
        // EINVAL is iconv's sign for input that stops partway through a character; other errors
        // are reported as an invalid sequence.
        problem = "the text is not valid " + charset + ": " +
                  (step.error == EINVAL ? "it ends inside a character" : "an invalid sequence") +
                  " at byte offset " + std::to_string(step.consumed);
        return std::nullopt;
    }
    return utf32;
}

}  // namespace

std::optional<std::string> ReadInputText(int fd, std::string& problem) {
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            problem = std::string("cannot read standard input: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        // A text of exactly 65536 bytes plus "\r\n" makes 65538 and is still read to its end. From
        // 65539 on, removing a line break cannot bring it within the limit, so reading stops early
        // and the check below refuses it.
        if (text.size() > kMaxInputBytes + 2) {  // room for the line break removed below
            break;
        }
    }
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    if (text.size() > kMaxInputBytes) {
        problem = "the text is longer than " + std::to_string(kMaxInputBytes) + " bytes";
        return std::nullopt;
    }
    return text;
}

std::optional<ConvertedText> ConvertText(const std::string& bytes, const std::string& charset,
                                         bool strict, std::string& problem) {
    if (bytes.size() > kMaxInputBytes) {
        problem = "the text is longer than " + std::to_string(kMaxInputBytes) + " bytes";
        return std::nullopt;
    }
    const std::optional<std::string> utf32 = ToUtf32(bytes, charset, problem);
    if (!utf32) {
        return std::nullopt;
    }
    messaging::IconvConverter encoder("WINDOWS-1250", "UTF-32LE");
    if (!encoder.Ok()) {
        problem = "this system's iconv has no Windows-1250";
        return std::nullopt;
    }
    ConvertedText converted;
    std::size_t offset = 0;
    // Each pass converts as far as it can, appending to the result, and stops at the first
    // character that does not fit. With one such character between "a" and "b", the first pass
    // writes "a", the replacement follows, and the second pass writes "b".
    while (offset + 4 <= utf32->size()) {
        const messaging::IconvConverter::Step step =
            encoder.Convert(*utf32, offset, converted.windows1250);
        offset += step.consumed;
        if (step.error == 0) {
            break;
        }
        // A character Windows-1250 cannot hold.
        const char32_t c = CodePointAt(*utf32, offset);
        offset += 4;
        // The offset has already moved past the character, so 4 means it was the first one. A byte
        // order mark further on is treated like any other character that does not fit.
        if (c == kByteOrderMark && offset == 4) {
            continue;
        }
        if (strict) {
            problem = "the text holds " + CodePointName(c) +
                      ", which Windows-1250 cannot hold (--strict)";
            return std::nullopt;
        }
        // A plain form may be longer than one character, but `replaced` goes up by one for each
        // original character.
        converted.windows1250 += PlainForm(c).value_or("?");
        ++converted.replaced;
    }
    // Tested after the conversion, so a text made of nothing but a byte order mark is also
    // reported as empty.
    if (converted.windows1250.empty()) {
        problem = "the text is empty";
        return std::nullopt;
    }
    if (IsBlank(converted.windows1250)) {
        problem = "the text is blank";
        return std::nullopt;
    }
    return converted;
}

std::string Windows1250ToUtf8(const std::string& text) {
    return messaging::Windows1250AsUtf8(text);
}

}  // namespace kalvex::cli
