// The library's two exports: each runs one operation on a Communicator of its
// own and passes its code on. Nothing is thrown across this boundary.

#include <KalvexApi/KalvexApi.h>

#include <new>
#include <utility>

#include "communicator.h"
#include "result_codes.h"

extern "C" {

std::int32_t SendSms(std::string login, std::string password, std::string recipient,
                     std::string text, SmsInfo* info) {
    try {
        kalvex::Communicator com;
        return com.Send(std::move(login), std::move(password), std::move(recipient),
                        std::move(text), info);
    } catch (...) {
        return kalvex::kInternalError;
    }
}

std::int32_t GetDeliveryInfo(std::string login, std::string password, std::string id,
                             SmsInfo* info) {
    try {
        kalvex::Communicator com;
        return com.GetDeliveryReport(std::move(login), std::move(password), std::move(id), info);
    } catch (...) {
        return kalvex::kInternalError;
    }
}

}  // extern "C"
