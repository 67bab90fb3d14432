// The built shared library as its users see it: what it exports, and a call
// through the loaded .so that reaches a real TLS peer.
#include <KalvexApi/KalvexApi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "record_matchers.h"
#include "tls_peer.h"

namespace kalvex {
namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    const std::string command = "nm -D --defined-only '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::set<std::string> names;
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\r\n") + 1);
        names.insert(text.substr(text.rfind(' ') + 1));
    }
    return names;
}

TEST(SharedLibrary, ExportsExactlyTheTwoFunctions) {
    const std::set<std::string> expected{"GetDeliveryInfo", "SendSms"};
    EXPECT_EQ(DefinedDynamicSymbols(KALVEX_LIBRARY_PATH), expected);
    EXPECT_EQ(DefinedDynamicSymbols(KALVEX_LOOPBACK_LIBRARY_PATH), expected);
}

// The loopback copy of the library has localhost, a fixed port and a CA file
// path compiled in; the test peer takes that port and its CA goes there.
TEST(SharedLibrary, LoadedCopyReachesAPeerThroughBothExports) {
    std::ofstream(KALVEX_LOOPBACK_CA_FILE) << test::TestPki::Get().ca.certPem;
    test::PeerOptions options;
    options.port = KALVEX_LOOPBACK_PORT;
    test::TlsPeer peer(options);
    peer.SetReply(test::Reply::Http(
        200,
        "<id>12345678</id><send_at>20130405090807</send_at><recipient>420603000000</recipient>"
        "<price>1.25</price><credit>98.75</credit><status>0</status>"
        "<delivery_timestamp>20130405091011</delivery_timestamp>"));

    void* library = dlopen(KALVEX_LOOPBACK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto sendSms = reinterpret_cast<SendSmsFunction>(dlsym(library, "SendSms"));
    auto getDeliveryInfo =
        reinterpret_cast<GetDeliveryInfoFunction>(dlsym(library, "GetDeliveryInfo"));
    ASSERT_NE(sendSms, nullptr);
    ASSERT_NE(getDeliveryInfo, nullptr);

    SmsInfo info;
    EXPECT_EQ(sendSms("kiwi", "kiwi", "603000000", "Testovaci SMS...", &info), 0);
    EXPECT_EQ(getDeliveryInfo("kiwi", "kiwi", info.id, &info), 0);
    EXPECT_EQ(sendSms("kiwi", "kiwi", "603000000", "x", nullptr), 8);

    SmsInfo expected;
    expected.id = "12345678";
    expected.send_at = "5.4.2013 9:08:07";
    expected.recipient = "420603000000";
    expected.price = 1.25;
    expected.credit = 98.75;
    expected.status = "1";
    expected.timestamp = "5.4.2013 9:10:11";
    test::ExpectSameRecord(info, expected);

    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine, "POST /apixml30/receiver?login=kiwi&password=kiwi HTTP/1.1");
    EXPECT_EQ(requests[1].requestLine,
              "POST /apixml30/sender?login=kiwi&password=kiwi&act=get_delivery_report&id=12345678 "
              "HTTP/1.1");
}

}  // namespace
}  // namespace kalvex
