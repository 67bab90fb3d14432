// Building the three operations' requests: URLs, query parameters and XML
// bodies, each caller value encoded for where it goes.
#include "requests.h"

#include "xml_text.h"

namespace kalvex {

// Encoding keeps a credential inside its own parameter: a password "a&b" becomes "a%26b", where a
// raw "&" would end the value and start another parameter. The result has no leading slash.
std::string SendRequestObject(const std::string& login, const std::string& password) {
    return "apixml30/receiver?login=" + PercentEncode(login) +
           "&password=" + PercentEncode(password);
}

// The text goes in as it stands, because escaping it again would turn "&amp;" into "&amp;amp;";
// the recipient arrives raw and is escaped here. Both end up pure ASCII, which keeps the UTF-8
// declaration true for Windows-1250 input.
std::string SendRequestBody(const std::string& preparedText, const std::string& recipient) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><outgoing_message><text>" + preparedText +
           "</text><recipient>" + EscapeXml(recipient) + "</recipient></outgoing_message>";
}

std::string DeliveryReportObject(const std::string& login, const std::string& password,
                                 const std::string& id) {
    return "apixml30/sender?login=" + PercentEncode(login) +
           "&password=" + PercentEncode(password) +
           "&act=get_delivery_report&id=" + PercentEncode(id);
}

std::string DirectRequestObject(const std::string& prefix) {
    return prefix + "/receiver.asp";
}

// Takes the recipient first, the reverse of SendRequestBody. Both are strings, so swapped
// arguments would compile, escape the text twice and leave the recipient unescaped.
std::string DirectRequestBody(const std::string& recipient, const std::string& preparedText) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><batch id=\"\"><request>textSMS</request>"
           "<recipient>" +
           EscapeXml(recipient) + "</recipient><content>" + preparedText +
           "</content><udh /><delivery_report>20</delivery_report><refid></refid></batch>";
}

}  // namespace kalvex
