// Communicator's operations: building each request, the one HTTPS exchange,
// and the answer into the record.
#include "communicator.h"

#include <limits>
#include <utility>

#include "answers.h"
#include "requests.h"
#include "result_codes.h"

namespace kalvex {

// hooks_ stays default-constructed here, so exchanges run without a check before the request and
// without a session cache.
Communicator::Communicator() : target_(GatewayTarget::BuiltIn()) {}

Communicator::Communicator(GatewayTarget target) : target_(std::move(target)) {}

void Communicator::Close() {
    hEasy.reset();
    hUrl.reset();
    hHeaders.reset();
}

std::int32_t Communicator::Send(std::string login, std::string password, std::string recipient,
                                std::string text, SmsInfo* info) {
    // Checked before anything is built or sent: without a record, neither the message id nor an
    // error could be handed back.
    if (info == nullptr) {
        return kInvalidArgument;
    }
    const std::string object = SendRequestObject(login, password);
    // The text is escaped before it is placed in the XML, as a raw "<" or "&" in it would break
    // the markup.
    const std::string body = SendRequestBody(PrepareText(std::move(text)), recipient);
    char buf[kAnswerBufferSize];
    // The buffer starts uninitialised and may stay so when the exchange fails, so it is read only
    // after kOk, when it holds a terminated string.
    const std::int32_t code = PostXml(target_.xmlApiHost, object, &body, buf);
    if (code != kOk) {
        info->error = RenderTransportError(code);
        return code;
    }
    return ReadSendAnswer(buf, *info);
}

std::int32_t Communicator::GetDeliveryReport(std::string login, std::string password,
                                             std::string id, SmsInfo* info) {
    if (info == nullptr) {
        return kInvalidArgument;
    }
    const std::string object = DeliveryReportObject(login, password, id);
    char buf[kAnswerBufferSize];
    // The whole query travels in the request target; the null body makes this a POST of length 0.
    const std::int32_t code = PostXml(target_.xmlApiHost, object, nullptr, buf);
    if (code != kOk) {
        info->error = RenderTransportError(code);
        return code;
    }
    return ReadDeliveryAnswer(buf, *info);
}

std::int32_t Communicator::SendDirect(std::string prefix, std::string recipient, std::string text,
                                      SmsInfo* info) {
    if (info == nullptr) {
        return kInvalidArgument;
    }
    const std::string object = DirectRequestObject(prefix);
    // DirectRequestBody takes the recipient first, while SendRequestBody takes the text first, so
    // the arguments cannot be copied from one call to the other.
    const std::string body = DirectRequestBody(recipient, PrepareText(std::move(text)));
    char buf[kAnswerBufferSize];
    const std::int32_t code = PostXml(target_.directApiHost, object, &body, buf);
    if (code != kOk) {
        info->error = RenderTransportError(code);
        return code;
    }
    return ReadDirectAnswer(target_.directApiHost, buf, *info);
}

std::int32_t Communicator::PostXml(const std::string& server, const std::string& object,
                                   const std::string* body, char (&buf)[kAnswerBufferSize]) {
    // The length is narrowed to 32 bits below. Without this test a body of 4294967296 bytes would
    // wrap to length 0 and go out empty.
    if (body != nullptr && body->size() > std::numeric_limits<std::uint32_t>::max()) {
        return Fail(kNoRequest, "HttpOpenRequest() failed. error=0");
    }
    // The two nulls are the proxy user and password, which leaves proxy credentials unset. Because
    // buf is a reference to an array, sizeof gives its full 8192 bytes and not the size of a
    // pointer.
    return HttpsPost(server.c_str(), object.c_str(), kXmlContentType,
                     body != nullptr ? body->data() : nullptr,
                     body != nullptr ? static_cast<std::uint32_t>(body->size()) : 0, nullptr,
                     nullptr, buf, sizeof buf);
}

// Returns the code it was given, so a failing step can store its text, release the handles and
// leave in one return statement.
std::int32_t Communicator::Fail(std::int32_t code, std::string diagnostic) {
    diagnostic_ = std::move(diagnostic);
    Close();
    return code;
}

}  // namespace kalvex
