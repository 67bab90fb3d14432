// The XML documents of the gateway protocol: reading the two request bodies
// and writing answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvex::sandbox {

// The fields of an <outgoing_message> request, entities decoded. A missing
// element reads as an empty text.
struct OutgoingMessage {
    std::string text;
    std::string recipient;
};

// The fields of a <batch> request, entities decoded. A missing element
// reads as an empty text.
struct Batch {
    std::string request;
    std::string recipient;
    std::string content;
};

// nullopt when `body` is not well-formed XML or its root is not <outgoing_message>.
std::optional<OutgoingMessage> ParseOutgoingMessage(std::string_view body);

// nullopt when `body` is not well-formed XML or its root is not <batch>.
std::optional<Batch> ParseBatch(std::string_view body);

// One child of <response>: element name and its text, in Windows-1250 bytes.
using AnswerElement = std::pair<std::string, std::string>;

// `<?xml version="1.0" encoding="windows-1250"?><response>...</response>` on
// one line, one plain element per entry in the given order, texts escaped.
std::string ComposeAnswer(const std::vector<AnswerElement>& elements);

}  // namespace kalvex::sandbox
