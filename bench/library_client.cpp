// Loading a copy of the library with dlopen and calling its two exports.
#include "library_client.h"

#include <dlfcn.h>

#include "exchange.h"

namespace kalvex::bench {

LoadedLibrary::LoadedLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        error_ = reason != nullptr ? reason : "dlopen failed";
        return;
    }
    sendSms_ = reinterpret_cast<SendSmsFunction>(dlsym(handle_, "SendSms"));
    getDeliveryInfo_ = reinterpret_cast<GetDeliveryInfoFunction>(dlsym(handle_, "GetDeliveryInfo"));
    if (!Loaded()) {
        error_ = path + " lacks SendSms or GetDeliveryInfo";
    }
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

bool LoadedLibrary::SendOne(SmsInfo& info) const {
    info.id.clear();
    return sendSms_(kLogin, kPassword, kRecipient, kText, &info) == 0 && !info.id.empty();
}

bool LoadedLibrary::ReportOne(const std::string& id, SmsInfo& info) const {
    info.status.clear();
    info.error.clear();  // a refusal writes it
    return getDeliveryInfo_(kLogin, kPassword, id, &info) == 0 && info.error.empty() &&
           !info.status.empty();
}

}  // namespace kalvex::bench
