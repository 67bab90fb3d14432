#include "gateway.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "gateway_texts.h"
#include "recipient.h"
#include "xml_documents.h"

namespace kalvex::sandbox {
namespace {

constexpr char kXmlContentType[] = "text/xml; charset=windows-1250";
constexpr char kTextContentType[] = "text/plain; charset=windows-1250";
constexpr char kReportAct[] = "get_delivery_report";
constexpr char kBatchRequest[] = "textSMS";
constexpr char kStatusDelivered[] = "0";
constexpr char kStatusInProgress[] = "2";

// The gateway's time format, "YYYYMMDDhhmmss", in UTC.
std::string FormatGatewayTime(TimePoint time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
    return text;
}

bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

Answer XmlAnswer(const std::vector<AnswerElement>& elements, std::string outcome) {
    Answer answer;
    answer.contentType = kXmlContentType;
    answer.body = ComposeAnswer(elements);
    answer.outcome = std::move(outcome);
    return answer;
}

Answer Refusal(const char* text, const char* reason) {
    return XmlAnswer({{"message", text}}, std::string("refused reason=") + reason);
}

Answer BatchAnswer(int status, const char* text) {
    return XmlAnswer({{"status", std::to_string(status)}, {"message", text}},
                     "direct status=" + std::to_string(status));
}

Answer HttpError() {
    Answer answer;
    answer.httpStatus = 500;
    answer.contentType = kTextContentType;
    answer.body = texts::kServerError;
    answer.outcome = "failed reason=magic-recipient";
    return answer;
}

}  // namespace

Gateway::Gateway(GatewaySettings settings, Clock clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      credits_(settings_.accounts.Size(), settings_.initialCredit),
      random_(std::random_device{}()) {}

Gateway::Behaviour Gateway::BehaviourOf(const std::string& normalisedRecipient) {
    static const std::pair<const char*, Behaviour> kMagic[] = {
        {"420600000001", Behaviour::NeverDelivered},
        {"420600000002", Behaviour::DeliveryRefused},
        {"420600000003", Behaviour::SlowAnswer},
        {"420600000004", Behaviour::HttpError},
        {"420600000005", Behaviour::BatchTemporaryError},
    };
    for (const auto& [number, behaviour] : kMagic) {
        if (normalisedRecipient == number) {
            return behaviour;
        }
    }
    return Behaviour::Normal;
}

std::string Gateway::NewIdLocked() {
    // 12 hex digits from a 48-bit random number; drawn again on a clash.
    while (true) {
        char text[16];
        const unsigned long long value = random_() & 0xFFFFFFFFFFFFULL;
        std::snprintf(text, sizeof text, "%012llx", value);
        if (messages_.count(text) == 0) {
            return text;
        }
    }
}

Answer Gateway::Send(const SignIn& signIn, std::string_view body) {
    const std::optional<std::size_t> account =
        settings_.accounts.Find(signIn.login, signIn.password);
    if (!account) {
        return Refusal(texts::kBadCredentials, "credentials");
    }
    const std::optional<OutgoingMessage> message = ParseOutgoingMessage(body);
    if (!message) {
        return Refusal(texts::kMalformedRequest, "malformed");
    }
    if (IsBlank(message->text)) {
        return Refusal(texts::kEmptyText, "empty-text");
    }
    const std::optional<std::string> recipient = NormaliseRecipient(message->recipient);
    if (!recipient) {
        return Refusal(texts::kBadRecipient, "recipient");
    }
    const Behaviour behaviour = BehaviourOf(*recipient);
    if (behaviour == Behaviour::HttpError) {
        return HttpError();
    }

    std::string id;
    TimePoint sentAt;
    Cents creditLeft = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Cents& credit = credits_[*account];
        if (credit < settings_.price) {
            return Refusal(texts::kNoCredit, "credit");
        }
        credit -= settings_.price;
        creditLeft = credit;
        sentAt = clock_();
        id = NewIdLocked();
        messages_.emplace(id, Message{*account, sentAt, behaviour});
        messageOrder_.push_back(id);
        while (messageOrder_.size() > std::max<std::size_t>(settings_.keep, 1)) {
            messages_.erase(messageOrder_.front());
            messageOrder_.pop_front();
        }
    }

    Answer answer = XmlAnswer({{"id", id},
                               {"send_at", FormatGatewayTime(sentAt)},
                               {"recipient", *recipient},
                               {"price", FormatMoney(settings_.price)},
                               {"credit", FormatMoney(creditLeft)}},
                              "accepted id=" + id);
    if (behaviour == Behaviour::SlowAnswer) {
        answer.delay = settings_.slowAnswerDelay;
        answer.outcome += " slow";
    }
    return answer;
}

Answer Gateway::DeliveryReport(const SignIn& signIn, std::string_view act, std::string_view id) {
    const std::optional<std::size_t> account =
        settings_.accounts.Find(signIn.login, signIn.password);
    if (!account) {
        return Refusal(texts::kBadCredentials, "credentials");
    }
    if (act != kReportAct) {
        return Refusal(texts::kUnknownAct, "act");
    }

    const std::string key(id);
    Message message{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = messages_.find(key);
        // Another account's message is as unknown as one never sent.
        if (found == messages_.end() || found->second.account != *account) {
            return Refusal(texts::kUnknownId, "unknown-id");
        }
        message = found->second;
    }
    const TimePoint now = clock_();

    const TimePoint deliveredAt = message.sentAt + settings_.deliveryDelay;
    // The refusal comes when a delivery would have; until then it is pending.
    if (message.behaviour == Behaviour::DeliveryRefused && now >= deliveredAt) {
        return Refusal(texts::kNotDelivered, "not-delivered");
    }
    if (message.behaviour != Behaviour::NeverDelivered && now >= deliveredAt) {
        return XmlAnswer({{"id", key},
                          {"status", kStatusDelivered},
                          {"delivery_timestamp", FormatGatewayTime(deliveredAt)}},
                         "delivered id=" + key);
    }
    return XmlAnswer({{"id", key}, {"status", kStatusInProgress}}, "pending id=" + key);
}

Answer Gateway::DirectBatch(std::string_view body) const {
    const std::optional<Batch> batch = ParseBatch(body);
    if (!batch || batch->request != kBatchRequest || IsBlank(batch->content)) {
        return BatchAnswer(400, texts::kBatchInvalid);
    }
    const std::optional<std::string> recipient = NormaliseRecipient(batch->recipient);
    if (!recipient) {
        return BatchAnswer(400, texts::kBatchInvalid);
    }
    if (BehaviourOf(*recipient) == Behaviour::BatchTemporaryError) {
        return BatchAnswer(500, texts::kBatchTemporary);
    }
    return BatchAnswer(200, texts::kBatchAccepted);
}

}  // namespace kalvex::sandbox
