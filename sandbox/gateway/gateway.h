// The gateway's protocol logic, without HTTP: accounts and their credit, the
// messages accepted so far and their delivery, and the answer to each kind
// of request. All operations may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts.h"
#include "money.h"

namespace kalvex::sandbox {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

struct GatewaySettings {
    Accounts accounts;
    Cents initialCredit = 10000;  // of each account
    Cents price = 125;            // of each accepted message
    std::chrono::milliseconds deliveryDelay{12000};
    std::chrono::milliseconds slowAnswerDelay{3000};
    // Accepted messages kept for delivery reports; beyond it the oldest is
    // forgotten and reports on it answer as for an id never sent.
    std::size_t keep = 100000;
};

// What the gateway answers to one request.
struct Answer {
    int httpStatus = 200;
    std::string contentType;
    std::string body;                    // Windows-1250 bytes
    std::chrono::milliseconds delay{0};  // hold the answer back this long
    std::string outcome;                 // a few words for the request log, no secrets
};

// The login and password that a request carries.
struct SignIn {
    std::string_view login;
    std::string_view password;
};

class Gateway {
  public:
    // `clock` tells the time of sending and of delivery; empty: the system clock.
    explicit Gateway(GatewaySettings settings, Clock clock = {});

    // A send request: its body is an <outgoing_message> document.
    Answer Send(const SignIn& signIn, std::string_view body);

    // A delivery-report request: `act` must be "get_delivery_report".
    Answer DeliveryReport(const SignIn& signIn, std::string_view act, std::string_view id);

    // A direct batch: its body is a <batch> document; no account is involved.
    Answer DirectBatch(std::string_view body) const;

  private:
    // How a message behaves, decided by its recipient.
    enum class Behaviour {
        Normal,
        NeverDelivered,
        DeliveryRefused,
        SlowAnswer,
        HttpError,
        BatchTemporaryError,
    };

    struct Message {
        std::size_t account;
        TimePoint sentAt;
        Behaviour behaviour;
    };

    static Behaviour BehaviourOf(const std::string& normalisedRecipient);
    std::string NewIdLocked();

    const GatewaySettings settings_;
    const Clock clock_;

    std::mutex mutex_;  // guards everything below
    std::vector<Cents> credits_;
    std::unordered_map<std::string, Message> messages_;
    std::deque<std::string> messageOrder_;  // the ids in messages_, oldest first
    std::mt19937_64 random_;
};

}  // namespace kalvex::sandbox
