// The text helpers of Communicator: message text for a request body, values
// out of an answer, and the display form of the gateway's times.

#include <array>
#include <string>

#include "communicator.h"
#include "windows1250.h"
#include "xml_text.h"

namespace kalvex {
namespace {

// The Czech letters with diacritics and the plain letters they become.
constexpr std::pair<unsigned char, char> kTransliteration[] = {
    {0xE1, 'a'}, {0xE9, 'e'}, {0xEC, 'e'}, {0xED, 'i'}, {0xFD, 'y'}, {0xF3, 'o'},
    {0xFA, 'u'}, {0xF9, 'u'}, {0xC1, 'A'}, {0xC9, 'E'}, {0xCC, 'E'}, {0xCD, 'I'},
    {0xDD, 'Y'}, {0xD3, 'O'}, {0xDA, 'U'}, {0xD9, 'U'}, {0x9E, 'z'}, {0x9A, 's'},
    {0xE8, 'c'}, {0xF8, 'r'}, {0xEF, 'd'}, {0x9D, 't'}, {0xF2, 'n'}, {0x8E, 'Z'},
    {0x8A, 'S'}, {0xC8, 'C'}, {0xD8, 'R'}, {0xCF, 'D'}, {0x8D, 'T'}, {0xD2, 'N'},
};

constexpr std::array<char, 256> MakeTransliterationTable() {
    std::array<char, 256> table{};
    for (const auto& [byte, letter] : kTransliteration) {
        table[byte] = letter;
    }
    return table;
}

constexpr std::array<char, 256> kPlainLetter = MakeTransliterationTable();

const char* XmlEntity(unsigned char byte) {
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

// XML 1.0 allows no control character but tab, line feed and carriage return.
bool IsXmlControlCharacter(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
}

// Appends `byte` as pure ASCII that an XML document can carry: the five
// special characters as entities, other Windows-1250 characters as numeric
// character references, and "?" for unassigned bytes and control characters.
void AppendAsXmlAscii(unsigned char byte, std::string& out) {
    if (const char* entity = XmlEntity(byte)) {
        out += entity;
    } else if (byte >= 0x80) {
        const std::uint16_t codePoint = Windows1250CodePoint(byte);
        if (codePoint == 0) {
            out += '?';
        } else {
            out += "&#" + std::to_string(codePoint) + ';';
        }
    } else if (IsXmlControlCharacter(byte)) {
        out += '?';
    } else {
        out += static_cast<char>(byte);
    }
}

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

}  // namespace

std::string EscapeXml(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        AppendAsXmlAscii(static_cast<unsigned char>(c), escaped);
    }
    return escaped;
}

std::string PercentEncode(const std::string& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string Communicator::PrepareText(std::string text) {
    // One pass does what the transliteration and then the escaping would do in
    // turn: the letters they bring in are plain ASCII, never escaped again.
    std::string prepared;
    prepared.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (kPlainLetter[byte] != '\0') {
            prepared += kPlainLetter[byte];
        } else {
            AppendAsXmlAscii(byte, prepared);
        }
    }
    return prepared;
}

std::string Communicator::GetXmlValue(const std::string& answer, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t openAt = answer.find(open);
    if (openAt == std::string::npos) {
        return {};
    }
    const std::size_t start = openAt + open.size();
    const std::size_t end = answer.find("</" + name + ">", start);
    if (end == std::string::npos || end <= start) {
        return {};
    }
    const std::size_t first = answer.find_first_not_of(kWhiteSpace, start);
    if (first >= end) {
        return {};
    }
    const std::size_t last = answer.find_last_not_of(kWhiteSpace, end - 1);
    return answer.substr(first, last - first + 1);
}

std::string Communicator::FormatTimestamp(std::string stamp) {
    auto cut = [&stamp](std::size_t position, std::size_t length) {
        return position < stamp.size() ? stamp.substr(position, length) : std::string();
    };
    auto dropLeadingZero = [](std::string part) {
        return !part.empty() && part[0] == '0' ? part.substr(1, 1) : part;
    };
    const std::string rok = cut(0, 4);
    const std::string mes = dropLeadingZero(cut(4, 2));
    const std::string den = dropLeadingZero(cut(6, 2));
    const std::string hod = dropLeadingZero(cut(8, 2));
    const std::string min = cut(10, 2);
    const std::string sec = cut(12, 2);
    const std::string cas = den + "." + mes + "." + rok + " " + hod + ":" + min + ":" + sec;
    return cas;
}

}  // namespace kalvex
