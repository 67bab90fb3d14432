// Decoding a send request in its declared encoding and finding the mistakes in
// its text and recipient.
#include "received_text.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "iconv_converter.h"
#include "server/text.h"

namespace kalvex::sandbox::state {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

using server::AsciiLower;
using server::TrimBlanks;

// The length of the UTF-8 sequence at the start of `text`, 0 when none is.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    return value < minimum || value > 0x10FFFF || surrogate ? 0 : length;
}

// The encoding named by the XML declaration at the start of `body`, lower
// case; "utf-8" when there is none.
std::string DeclaredEncoding(std::string_view body) {
    if (body.substr(0, 5) != "<?xml") {
        return "utf-8";
    }
    const std::string_view declaration = body.substr(0, body.find("?>"));
    const std::size_t name = declaration.find("encoding");
    if (name == std::string_view::npos) {
        return "utf-8";
    }
    const std::size_t quote = declaration.find_first_of("\"'", name);
    if (quote == std::string_view::npos) {
        return "utf-8";
    }
    const std::size_t end = declaration.find(declaration[quote], quote + 1);
    return AsciiLower(declaration.substr(
        quote + 1, end == std::string_view::npos ? std::string_view::npos : end - quote - 1));
}

// `text` converted from `encoding` to UTF-8; nullopt when the encoding is
// not known. Sets `valid` to false when a sequence had to be replaced.
std::optional<std::string> ToUtf8(std::string_view text, const std::string& encoding, bool& valid) {
    valid = true;
    if (encoding == "utf-8" || encoding == "utf8") {
        std::string checked = ValidUtf8(text);
        valid = checked == text;
        return checked;
    }
    messaging::IconvConverter converter("UTF-8", encoding.c_str());
    if (!converter.Ok()) {
        return std::nullopt;
    }
    std::string converted;
    std::size_t offset = 0;
    while (offset < text.size()) {
        offset += converter.Convert(text, offset, converted).consumed;
        if (offset < text.size()) {
            // An invalid or incomplete sequence: one byte is replaced.
            valid = false;
            converted += kReplacement;
            ++offset;
        }
    }
    return converted;
}

// The characters between "<name>" (or "<name ...>") and "</name>", markup
// kept; "" when there is no such element.
std::string_view ElementContent(std::string_view body, std::string_view name) {
    const std::string open = "<" + std::string(name);
    std::size_t at = 0;
    while ((at = body.find(open, at)) != std::string_view::npos) {
        const std::size_t after = at + open.size();
        if (after < body.size() &&
            (body[after] == '>' || std::isspace(static_cast<unsigned char>(body[after])))) {
            const std::size_t start = body.find('>', after);
            if (start == std::string_view::npos || body[start - 1] == '/') {
                return {};
            }
            const std::size_t end = body.find("</" + std::string(name), start);
            return body.substr(start + 1, end == std::string_view::npos ? 0 : end - start - 1);
        }
        at = after;
    }
    return {};
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            valid += kReplacement;
            text.remove_prefix(1);
        } else {
            valid.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return valid;
}

std::string Utf8FromWindows1250(std::string_view text) {
    bool valid = true;
    return ToUtf8(text, "WINDOWS-1250", valid).value_or(ValidUtf8(text));
}

ReceivedText ReadReceivedText(std::string_view body, std::string_view contentType) {
    ReceivedText result;
    const std::string mediaType =
        AsciiLower(TrimBlanks(contentType.substr(0, contentType.find(';'))));
    if (mediaType != "text/xml") {
        result.warnings.push_back(
            "content type is " +
            (mediaType.empty() ? std::string("missing") : "\"" + ValidUtf8(mediaType) + "\"") +
            ", not text/xml");
    }

    const std::string encoding = ValidUtf8(DeclaredEncoding(body));
    bool valid = true;
    std::optional<std::string> utf8 = ToUtf8(body, encoding, valid);
    if (!utf8) {
        result.warnings.push_back("the declared encoding \"" + encoding +
                                  "\" is not known; the body was read as UTF-8");
        utf8 = ToUtf8(body, "utf-8", valid);
    }
    if (!valid) {
        result.warnings.push_back("the body is not valid " + encoding +
                                  " as declared; invalid bytes are shown as \xEF\xBF\xBD");
    }

    const std::string_view rawText = ElementContent(body, "text");
    if (std::any_of(rawText.begin(), rawText.end(),
                    [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        result.warnings.push_back(
            "the text holds raw bytes above 0x7F instead of character references");
    }
    result.receivedText = std::string(ElementContent(*utf8, "text"));

    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(utf8->data(), utf8->size(), pugi::parse_default, pugi::encoding_utf8);
    if (parsed) {
        const pugi::xml_node root = document.document_element();
        // Character references may name code points that are not valid
        // UTF-8 once written (surrogates); the output stays valid.
        const pugi::xml_node text = root.child("text");
        result.text = ValidUtf8(text.text().get());
        // Only the element's first run of characters is the text: markup
        // inside it (<b>tučně</b>) and what follows it are dropped.
        const pugi::xml_node markup = text.find_child(
            [](const pugi::xml_node& node) { return node.type() == pugi::node_element; });
        if (markup) {
            result.warnings.push_back("the text element holds markup (<" +
                                      ValidUtf8(markup.name()) +
                                      ">): only its first run of characters is the text, "
                                      "the rest was dropped");
        }
        result.recipient = ValidUtf8(root.child("recipient").text().get());
    } else {
        result.text = result.receivedText;
        result.recipient = std::string(ElementContent(*utf8, "recipient"));
    }
    return result;
}

}  // namespace kalvex::sandbox::state
