// Many threads sending at once, each call with a Communicator and a record of its own, as
// the exported functions do. Against the test peer, whose answer is the same for all, every
// request must arrive once and whole; against the sandbox, which gives each accepted
// message its own id and credit and echoes its recipient, every record must end with
// exactly its own answer. No file descriptor may stay open afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "communicator.h"
#include "load.h"
#include "peer_target.h"
#include "record_matchers.h"
#include "tls_peer.h"

#if defined(KALVEX_RELIABILITY_WITH_SANDBOX)
#include "child_process.h"
#include "scratch_directory.h"
#endif

namespace kalvex {
namespace {

using test::CallResult;
using test::LoadShape;

const LoadShape kShape;  // 16 threads, 200 calls each

// A national number of nine digits that no other call of the load uses.
std::string RecipientOf(int thread, int index) {
    char number[16];
    std::snprintf(number, sizeof number, "7%02d%06d", thread, index);
    return number;
}

std::string TextOf(int thread, int index) {
    return "thread " + std::to_string(thread) + " call " + std::to_string(index);
}

// The descriptors open once libcurl and OpenSSL have made whatever they keep for good.
std::size_t DescriptorsAfterOneCall() {
    {
        test::TlsPeer peer;
        Communicator com(test::PeerTarget(peer.Port()));
        SmsInfo info;
        com.Send("kiwi", "kiwi", "603000000", "x", &info);
    }
    return test::OpenDescriptorCount();
}

std::size_t CallCount(const std::vector<std::vector<CallResult>>& results) {
    std::size_t count = 0;
    for (const auto& thread : results) {
        count += thread.size();
    }
    return count;
}

const std::string kAccepted =
    "<?xml version=\"1.0\"?><response><id>0123456789ab</id><send_at>20240301100000</send_at>"
    "<recipient>420603000000</recipient><price>1.25</price><credit>98.75</credit></response>";

TEST(ConcurrentCalls, AgainstThePeerEveryRequestArrivesOnceAndWhole) {
    const std::size_t descriptorsBefore = DescriptorsAfterOneCall();
    std::vector<std::vector<CallResult>> results;
    std::vector<test::RecordedRequest> requests;
    {
        test::TlsPeer peer;
        peer.SetReply(test::Reply::Http(200, kAccepted));
        const GatewayTarget target = test::PeerTarget(peer.Port());
        results = test::RunLoad(kShape, [&target](int thread, int index, SmsInfo& info) {
            Communicator com(target);
            return com.Send("kiwi", "kiwi", RecipientOf(thread, index), TextOf(thread, index),
                            &info);
        });
        requests = peer.Requests();
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptorsBefore) << "descriptors left open";

    ASSERT_EQ(CallCount(results), std::size_t(kShape.threads * kShape.callsPerThread))
        << "the load did not finish within its deadline";
    SmsInfo accepted = test::EarlierRecord();
    accepted.id = "0123456789ab";
    accepted.send_at = "1.3.2024 10:00:00";
    accepted.recipient = "420603000000";
    accepted.price = 1.25;
    accepted.credit = 98.75;
    std::size_t wrong = 0;
    for (std::size_t t = 0; t < results.size(); ++t) {
        for (std::size_t i = 0; i < results[t].size(); ++i) {
            const CallResult& call = results[t][i];
            const std::string difference = test::FirstDifference(call.info, accepted);
            if (call.code != 0 || !difference.empty()) {
                ADD_FAILURE_AT(__FILE__, __LINE__) << "thread " << t << " call " << i << ": code "
                                                   << call.code << " " << difference;
                if (++wrong == 5) {
                    return;
                }
            }
        }
    }

    // Every body exactly once, none mixed with another's.
    std::map<std::string, int> bodies;
    for (const test::RecordedRequest& request : requests) {
        ++bodies[request.body];
    }
    ASSERT_EQ(requests.size(), CallCount(results));
    for (int t = 0; t < kShape.threads; ++t) {
        for (int i = 0; i < kShape.callsPerThread; ++i) {
            const std::string body =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><outgoing_message><text>" +
                TextOf(t, i) + "</text><recipient>" + RecipientOf(t, i) +
                "</recipient></outgoing_message>";
            EXPECT_EQ(bodies[body], 1) << "the request of thread " << t << " call " << i;
        }
    }
    EXPECT_EQ(bodies.size(), CallCount(results)) << "bodies that no call sent";
}

#if defined(KALVEX_RELIABILITY_WITH_SANDBOX)

TEST(ConcurrentCalls, AgainstTheSandboxEveryRecordGetsItsOwnAnswer) {
    const std::size_t descriptorsBefore = DescriptorsAfterOneCall();
    const test::ScratchDirectory state;
    ASSERT_FALSE(state.Path().empty());
    const double kStartingCredit = 10000.0;
    std::vector<std::vector<CallResult>> results;
    {
        test::Sandbox sandbox(0, {"--credit", "10000", "--quiet"}, {}, state.Path());
        GatewayTarget target = test::PeerTarget(sandbox.Port());
        target.caFile = sandbox.CaFile();
        target.stallTimeoutSeconds = 10;
        target.totalTimeoutSeconds = 60;
        results = test::RunLoad(kShape, [&target](int thread, int index, SmsInfo& info) {
            Communicator com(target);
            return com.Send("kiwi", "kiwi", RecipientOf(thread, index), TextOf(thread, index),
                            &info);
        });
        EXPECT_EQ(sandbox.Program().Stop(), 0);
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptorsBefore) << "descriptors left open";

    const std::size_t calls = std::size_t(kShape.threads * kShape.callsPerThread);
    ASSERT_EQ(CallCount(results), calls) << "the load did not finish within its deadline";
    std::set<std::string> ids;
    std::set<double> credits;
    std::size_t wrong = 0;
    for (std::size_t t = 0; t < results.size(); ++t) {
        for (std::size_t i = 0; i < results[t].size(); ++i) {
            const CallResult& call = results[t][i];
            // Its own recipient; id, time and credit are the sandbox's, checked below.
            SmsInfo expected = test::EarlierRecord();
            expected.id = call.info.id;
            expected.send_at = call.info.send_at;
            expected.recipient = "420" + RecipientOf(static_cast<int>(t), static_cast<int>(i));
            expected.price = 1.25;
            expected.credit = call.info.credit;
            const std::string difference = test::FirstDifference(call.info, expected);
            const bool wellFormed =
                call.info.id.size() == 12 && call.info.send_at.find(' ') != std::string::npos;
            if (call.code != 0 || !difference.empty() || !wellFormed) {
                ADD_FAILURE_AT(__FILE__, __LINE__)
                    << "thread " << t << " call " << i << ": code " << call.code << " "
                    << difference << " id '" << call.info.id << "' send_at '" << call.info.send_at
                    << "'";
                if (++wrong == 5) {
                    return;
                }
            }
            ids.insert(call.info.id);
            credits.insert(call.info.credit);
        }
    }
    EXPECT_EQ(ids.size(), calls) << "an id was given to two records";
    // Each accepted message took 1.25 off the credit, so every record saw another balance,
    // and together they are every balance from the first charge to the last.
    ASSERT_EQ(credits.size(), calls) << "two records got the same answer's balance";
    EXPECT_DOUBLE_EQ(*credits.rbegin(), kStartingCredit - 1.25);
    EXPECT_DOUBLE_EQ(*credits.begin(), kStartingCredit - 1.25 * static_cast<double>(calls));
}

#endif

}  // namespace
}  // namespace kalvex
