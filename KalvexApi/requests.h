// The request objects and bodies of the three gateway operations. Caller
// values are encoded for where they go: percent-encoded in a query, escaped
// in XML. Every result is sized to fit.
#pragma once

#include <string>

namespace kalvex {

constexpr const char* kXmlContentType = "Content-Type: text/xml";

// "apixml30/receiver?login=..&password=.."
std::string SendRequestObject(const std::string& login, const std::string& password);
// The outgoing_message document; `preparedText` is already XML character data.
std::string SendRequestBody(const std::string& preparedText, const std::string& recipient);

// "apixml30/sender?login=..&password=..&act=get_delivery_report&id=.."
std::string DeliveryReportObject(const std::string& login, const std::string& password,
                                 const std::string& id);

// "<prefix>/receiver.asp"
std::string DirectRequestObject(const std::string& prefix);
// The batch document of one message; `preparedText` is already XML character data.
std::string DirectRequestBody(const std::string& recipient, const std::string& preparedText);

}  // namespace kalvex
