// A copy of libKalvexApiDll.so loaded at run time, as a program using it
// would load it, and its two exports.
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <string>

namespace kalvex::bench {

class LoadedLibrary {
  public:
    // Loads `path` (RTLD_NOW | RTLD_LOCAL); Loaded() tells whether it worked.
    explicit LoadedLibrary(const std::string& path);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool Loaded() const { return sendSms_ != nullptr && getDeliveryInfo_ != nullptr; }
    const std::string& Error() const { return error_; }

    // One SendSms call; true when the gateway accepted the message.
    bool SendOne(SmsInfo& info) const;
    // One GetDeliveryInfo call for `id`; true when the gateway answered it.
    bool ReportOne(const std::string& id, SmsInfo& info) const;

  private:
    void* handle_ = nullptr;
    SendSmsFunction sendSms_ = nullptr;
    GetDeliveryInfoFunction getDeliveryInfo_ = nullptr;
    std::string error_;
};

}  // namespace kalvex::bench
