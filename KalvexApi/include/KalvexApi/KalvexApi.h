// Public interface of libKalvexApiDll: the result record and the two
// functions the library exports.
//
// Every call performs one synchronous HTTPS exchange with the gateway on the
// caller's thread and keeps nothing afterwards. The caller owns the record; a
// call writes only the fields of its outcome and never clears a field, so one
// record can serve a send followed by any number of delivery queries. One
// record must not serve two calls that run at the same time.
//
// Strings are 8-bit Windows-1250 text. They cross the boundary as
// std::string by value, so the library and its callers must share one C++
// runtime (the shared libstdc++).
#pragma once

#include <cstdint>
#include <string>

#if defined(KALVEX_API_BUILDING)
#define KALVEX_API_EXPORT __attribute__((visibility("default")))
#else
#define KALVEX_API_EXPORT
#endif

// Outcome of the last calls made with this record.
struct SmsInfo {
    std::string id;         // gateway's id of the accepted message
    std::string send_at;    // send time, "d.m.yyyy h:mm:ss"
    std::string recipient;  // recipient's number as the gateway took it
    double price = 0.0;     // price of the message
    double credit = 0.0;    // credit left on the account after it
    std::string status;     // delivery state: "1" delivered, "?" not known yet, "-" refused
    std::string timestamp;  // delivery time, "d.m.yyyy h:mm:ss"
    std::string error;      // Czech text of the last failure written into this record
};

extern "C" {

// Sends `text` to `recipient`. Returns 0 when the gateway accepted the message
// (id, send_at, recipient, price and credit written); 7 when it answered but
// refused (error written); 1-6 for a failed transport step or the HTTP status
// of an answer that was not 200 (error written); 8 for a null `info`; 9 when
// memory runs out.
KALVEX_API_EXPORT std::int32_t SendSms(std::string login, std::string password,
                                       std::string recipient, std::string text, SmsInfo* info);

// Asks for the delivery report of message `id`. Returns 0 whenever the gateway
// answered (status, and timestamp or error, written; a refusal shows as
// status "-" or "?" with error); 1-6 or an HTTP status as for SendSms (error
// written); 8 for a null `info`; 9 when memory runs out.
KALVEX_API_EXPORT std::int32_t GetDeliveryInfo(std::string login, std::string password,
                                               std::string id, SmsInfo* info);

// The functions' types, for programs that load the library at run time.
typedef std::int32_t (*SendSmsFunction)(std::string, std::string, std::string, std::string,
                                        SmsInfo*);
typedef std::int32_t (*GetDeliveryInfoFunction)(std::string, std::string, std::string, SmsInfo*);

}  // extern "C"
