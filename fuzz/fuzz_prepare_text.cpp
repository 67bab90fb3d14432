// PrepareText on any bytes. The result must be pure ASCII (tab, line feed, carriage return,
// 0x20-0x7E) and well-formed XML character data, and each input byte must have become
// exactly its own piece of it. What a byte above 0x7F stands for comes from the system's own
// Windows-1250 converter, and the Czech letters are listed here in UTF-8: a wrong entry in
// the library's tables shows, and so does a byte that is lost, doubled or merged.
#include <iconv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "communicator.h"
#include "fuzz_checks.h"

namespace {

using kalvex::fuzz::Require;

// The Czech letters with diacritics, each with the plain letter it becomes.
constexpr std::pair<const char*, char> kCzechLetters[] = {
    {"á", 'a'}, {"č", 'c'}, {"ď", 'd'}, {"é", 'e'}, {"ě", 'e'}, {"í", 'i'}, {"ň", 'n'}, {"ó", 'o'},
    {"ř", 'r'}, {"š", 's'}, {"ť", 't'}, {"ú", 'u'}, {"ů", 'u'}, {"ý", 'y'}, {"ž", 'z'}, {"Á", 'A'},
    {"Č", 'C'}, {"Ď", 'D'}, {"É", 'E'}, {"Ě", 'E'}, {"Í", 'I'}, {"Ň", 'N'}, {"Ó", 'O'}, {"Ř", 'R'},
    {"Š", 'S'}, {"Ť", 'T'}, {"Ú", 'U'}, {"Ů", 'U'}, {"Ý", 'Y'}, {"Ž", 'Z'},
};

// The code point of a two-byte UTF-8 sequence.
std::uint32_t TwoByteUtf8(const char* text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const auto trail = static_cast<unsigned char>(text[1]);
    Require(std::strlen(text) == 2 && (lead & 0xE0) == 0xC0 && (trail & 0xC0) == 0x80,
            "letter table: a letter is not two-byte UTF-8");
    return (lead & 0x1Fu) << 6 | (trail & 0x3Fu);
}

// The code point of Windows-1250 byte `byte` by the system converter, 0 when unassigned.
std::uint32_t SystemCodePoint(iconv_t converter, unsigned char byte) {
    char in = static_cast<char>(byte);
    char* inPtr = &in;
    std::size_t inLeft = 1;
    unsigned char out[4] = {};
    char* outPtr = reinterpret_cast<char*>(out);
    std::size_t outLeft = sizeof out;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
        return 0;
    }
    return out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24;
}

const char* Entity(unsigned char byte) {
    switch (byte) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&apos;";
        default:
            return nullptr;
    }
}

// What each byte must become.
std::array<std::string, 256> ExpectedPieces() {
    iconv_t converter = iconv_open("UTF-32LE", "CP1250");
    Require(converter != reinterpret_cast<iconv_t>(-1), "the system has no CP1250 converter");
    std::array<std::string, 256> pieces;
    int czechLettersSeen = 0;
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<unsigned char>(value);
        std::string& piece = pieces[byte];
        if (byte < 0x80) {
            const bool control =
                (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
            piece = Entity(byte) != nullptr ? Entity(byte)
                    : control               ? "?"
                                            : std::string(1, static_cast<char>(byte));
            continue;
        }
        const std::uint32_t codePoint = SystemCodePoint(converter, byte);
        piece = codePoint == 0 ? "?" : "&#" + std::to_string(codePoint) + ";";
        for (const auto& [letter, plain] : kCzechLetters) {
            if (codePoint == TwoByteUtf8(letter)) {
                piece = std::string(1, plain);
                ++czechLettersSeen;
            }
        }
    }
    iconv_close(converter);
    Require(czechLettersSeen == 30, "not all 30 Czech letters are Windows-1250 bytes");
    return pieces;
}

const std::array<std::string, 256>* expectedPieces = nullptr;

// The length of the XML reference that starts `text` ("&amp;" ... "&#NNN;"), 0 for none.
std::size_t ReferenceLength(std::string_view text) {
    for (const char* entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        if (text.substr(0, std::strlen(entity)) == entity) {
            return std::strlen(entity);
        }
    }
    std::size_t digits = 0;
    while (text.size() > 2 + digits && text[2 + digits] >= '0' && text[2 + digits] <= '9') {
        ++digits;
    }
    const bool numeric = text.substr(0, 2) == "&#" && digits > 0 && text.size() > 2 + digits &&
                         text[2 + digits] == ';';
    return numeric ? 3 + digits : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const std::array<std::string, 256> pieces = ExpectedPieces();
    expectedPieces = &pieces;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string prepared = kalvex::Communicator::PrepareText(input);

    // ASCII only, and character data an XML parser takes as it is.
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const auto byte = static_cast<unsigned char>(prepared[i]);
        Require(byte == '\t' || byte == '\n' || byte == '\r' || (byte >= 0x20 && byte <= 0x7E),
                "a byte outside tab, line feed, carriage return and 0x20-0x7E");
        Require(byte != '<' && byte != '>', "an unescaped '<' or '>'");
        if (byte == '&') {
            Require(ReferenceLength(std::string_view(prepared).substr(i)) > 0,
                    "an '&' that starts no entity or character reference");
        }
    }

    // Piece by piece, one per input byte, in order.
    std::size_t at = 0;
    for (const char c : input) {
        const std::string& expected = (*expectedPieces)[static_cast<unsigned char>(c)];
        Require(prepared.compare(at, expected.size(), expected) == 0,
                "a byte did not become its own piece");
        at += expected.size();
    }
    Require(at == prepared.size(), "more output than the input's pieces");
    return 0;
}
