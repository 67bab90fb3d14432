// Stand-ins for libKalvexApiDll.so that show how the tester copes with a
// library lacking a function, and with result codes an exit status cannot
// carry.
#include <KalvexApi/KalvexApi.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) std::int32_t SendSms(std::string, std::string, std::string,
                                                            std::string, SmsInfo* info) {
    // Leaves a trace, so a test can tell whether a message was "sent".
    if (const char* trace = std::getenv("FAKE_LIBRARY_TRACE")) {
        if (FILE* file = std::fopen(trace, "w")) {
            std::fclose(file);
        }
    }
    info->error = "fake \x9E";  // "ž" in Windows-1250
    return FAKE_SEND_CODE;
}

#if FAKE_WITH_DELIVERY
__attribute__((visibility("default"))) std::int32_t GetDeliveryInfo(std::string, std::string,
                                                                    std::string, SmsInfo*) {
    return 0;
}
#endif

}  // extern "C"
