// Reading the request documents and writing the answers with pugixml.
#include "xml_documents.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace kalvex::sandbox {
namespace {

bool AllOf(std::string_view text, int (*predicate)(int)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [predicate](char c) {
        return predicate(static_cast<unsigned char>(c)) != 0;
    });
}

// Whether `text`, which starts with '&', starts with a predefined entity or
// a character reference.
bool StartsWithReference(std::string_view text) {
    constexpr std::size_t kLongestReference = 32;
    const std::size_t end = text.substr(0, kLongestReference).find(';');
    if (end == std::string_view::npos) {
        return false;
    }
    const std::string_view name = text.substr(1, end - 1);
    for (const char* entity : {"amp", "lt", "gt", "quot", "apos"}) {
        if (name == entity) {
            return true;
        }
    }
    if (name.substr(0, 2) == "#x") {
        return AllOf(name.substr(2), isxdigit);
    }
    return name.substr(0, 1) == "#" && AllOf(name.substr(1), isdigit);
}

// pugixml keeps a stray '&' as text; XML does not allow one. Every '&'
// outside CDATA sections and comments must start a reference, so that a
// client that forgets to escape is refused.
bool ReferencesAreWellFormed(std::string_view body) {
    const struct {
        std::string_view open;
        std::string_view close;
    } kLiteralSections[] = {{"<![CDATA[", "]]>"}, {"<!--", "-->"}};
    std::size_t i = 0;
    while (i < body.size()) {
        bool skipped = false;
        for (const auto& section : kLiteralSections) {
            if (body.substr(i, section.open.size()) == section.open) {
                const std::size_t end = body.find(section.close, i + section.open.size());
                i = end == std::string_view::npos ? body.size() : end + section.close.size();
                skipped = true;
                break;
            }
        }
        if (skipped) {
            continue;
        }
        if (body[i] == '&' && !StartsWithReference(body.substr(i))) {
            return false;
        }
        ++i;
    }
    return true;
}

// pugixml stops at a NUL byte and, parsing a document, drops text after the
// root element; parsed as a fragment, everything is kept, and a document is
// then one element with nothing but the declaration, comments, processing
// instructions and white space around it.
bool IsOneDocument(const pugi::xml_document& document, std::string_view body) {
    if (body.find('\0') != std::string_view::npos) {
        return false;
    }
    int elements = 0;
    for (const pugi::xml_node& node : document.children()) {
        if (node.type() == pugi::node_element) {
            ++elements;
        } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            return false;
        }
    }
    return elements == 1;
}

// The root element of `body` when it is well-formed and named `rootName`.
std::optional<pugi::xml_node> ParseRoot(pugi::xml_document& document, std::string_view body,
                                        const char* rootName) {
    // The requests declare UTF-8 and carry ASCII with entities; the bytes
    // are taken as they are, without conversion.
    if (!ReferencesAreWellFormed(body)) {
        return std::nullopt;
    }
    const pugi::xml_parse_result parsed = document.load_buffer(
        body.data(), body.size(),
        pugi::parse_default | pugi::parse_declaration | pugi::parse_fragment, pugi::encoding_utf8);
    if (!parsed || !IsOneDocument(document, body)) {
        return std::nullopt;
    }
    const pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) != rootName) {
        return std::nullopt;
    }
    return root;
}

std::string ChildText(const pugi::xml_node& parent, const char* name) {
    return parent.child(name).text().get();
}

}  // namespace

std::optional<OutgoingMessage> ParseOutgoingMessage(std::string_view body) {
    pugi::xml_document document;
    const std::optional<pugi::xml_node> root = ParseRoot(document, body, "outgoing_message");
    if (!root) {
        return std::nullopt;
    }
    return OutgoingMessage{ChildText(*root, "text"), ChildText(*root, "recipient")};
}

std::optional<Batch> ParseBatch(std::string_view body) {
    pugi::xml_document document;
    const std::optional<pugi::xml_node> root = ParseRoot(document, body, "batch");
    if (!root) {
        return std::nullopt;
    }
    return Batch{ChildText(*root, "request"), ChildText(*root, "recipient"),
                 ChildText(*root, "content")};
}

std::string ComposeAnswer(const std::vector<AnswerElement>& elements) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "windows-1250";
    pugi::xml_node response = document.append_child("response");
    for (const auto& [name, text] : elements) {
        response.append_child(name.c_str()).text().set(text.c_str());
    }
    // Saved as UTF-8 from narrow text, pugixml passes the Windows-1250
    // bytes through unchanged; raw format keeps the answer on one line.
    std::ostringstream out;
    document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

}  // namespace kalvex::sandbox
