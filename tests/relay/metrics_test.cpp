// The metrics text as Prometheus reads it: promtool checks the whole text,
// and the lines that carry the meaning are compared as they must be.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"

namespace kalvex::relay {
namespace {

struct ToolRun {
    // Keeps -1 when the scratch file or the pipe cannot be opened or the tool does not exit
    // normally, so a test that expects 0 fails on each of these too.
    int status = -1;
    std::string output;
};

// promtool check metrics over `text` on its standard input.
ToolRun CheckMetrics(const std::string& text) {
    ToolRun run;
    // Standard error is folded into standard output because popen passes on only the latter; that
    // way the caller can ask for output that is wholly empty.
    const std::string command = std::string(KALVEX_PROMTOOL_PATH) + " check metrics 2>&1";
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. The unique name keeps test runs at the same time apart.
    char scratch[] = "/tmp/kalvex-metrics-XXXXXX";
    const int fd = mkstemp(scratch);
    if (fd < 0) {
        return run;
    }
    FILE* file = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), file);
    // Closing flushes the buffered text, which the tool must find complete when it opens the file;
    // it closes fd as well.
    std::fclose(file);
    FILE* pipe = popen((command + " < " + scratch).c_str(), "r");
    if (pipe != nullptr) {
        char chunk[512];
        std::size_t n = 0;
        // Reads to the end of the output before pclose, so the tool can't be stopped halfway by a
        // pipe that is full or closed.
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            run.output.append(chunk, n);
        }
        const int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::remove(scratch);
    return run;
}

// True only for a whole line: it must start the text or follow a newline, and end in one. So
// "sent_total 4000" is not found in "sent_total 40001" or in "my_sent_total 4000".
bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(Metrics, TextPassesPromtoolAndCarriesEachSample) {
    if (std::string(KALVEX_PROMTOOL_PATH).find("NOTFOUND") != std::string::npos) {
        GTEST_FAIL() << "promtool is missing (Debian package prometheus)";
    }
    Metrics metrics;
    const Counter sent = metrics.AddCounter("kalvex_smsd_sent_total", "Messages sent, by outcome.");
    const Gauge credit = metrics.AddGauge("kalvex_smsd_credit", "The gateway's credit\\left.");
    const Histogram latency = metrics.AddHistogram("kalvex_smsd_gateway_latency_seconds",
                                                   "Time of one exchange.", {0.5, 0.25, 1});
    const Counter idle = metrics.AddCounter("kalvex_smsd_merged_total", "Messages merged.");

    sent.Add({{"outcome", "accepted"}});
    sent.Add({{"outcome", "accepted"}}, 2);
    sent.Add({{"outcome", "a \"quoted\"\\odd\nvalue"}});
    sent.Add({{"outcome", "accepted"}}, -5);  // ignored: a counter never falls
    credit.Set(12.5);
    // A gauge takes the last value set, not the sum: -0.25 is expected below, not 12.25.
    credit.Set(-0.25);
    // Counted up to each bound: 0.125 and 0.25 give 2 for 0.25, 0.375 makes 3 for 0.5, 0.75 makes
    // 4 for 1, and 4.0 is only in +Inf, making 5. These values are exact in binary, so the sum is
    // exactly 5.5.
    for (const double seconds : {0.125, 0.25, 0.375, 0.75, 4.0}) {
        latency.Observe({{"route", "critical"}}, seconds);
    }
    latency.Observe({{"route", "critical"}}, std::nan(""));  // ignored: the sum stays a number
    idle.Add({}, 0);

    const std::string text = metrics.Render();
    const ToolRun check = CheckMetrics(text);
    EXPECT_EQ(check.status, 0) << check.output << "\n" << text;
    EXPECT_TRUE(check.output.empty()) << check.output;

    for (const char* line : {
             "# HELP kalvex_smsd_sent_total Messages sent, by outcome.",
             "# TYPE kalvex_smsd_sent_total counter",
             "kalvex_smsd_sent_total{outcome=\"accepted\"} 3",
             "kalvex_smsd_sent_total{outcome=\"a \\\"quoted\\\"\\\\odd\\nvalue\"} 1",
             "# HELP kalvex_smsd_credit The gateway's credit\\\\left.",
             "kalvex_smsd_credit -0.25",
             "# TYPE kalvex_smsd_gateway_latency_seconds histogram",
             // Bounds sorted; a value equal to a bound falls in that bucket.
             "kalvex_smsd_gateway_latency_seconds_bucket{route=\"critical\",le=\"0.25\"} 2",
             "kalvex_smsd_gateway_latency_seconds_bucket{route=\"critical\",le=\"0.5\"} 3",
             "kalvex_smsd_gateway_latency_seconds_bucket{route=\"critical\",le=\"1\"} 4",
             "kalvex_smsd_gateway_latency_seconds_bucket{route=\"critical\",le=\"+Inf\"} 5",
             "kalvex_smsd_gateway_latency_seconds_sum{route=\"critical\"} 5.5",
             "kalvex_smsd_gateway_latency_seconds_count{route=\"critical\"} 5",
             "kalvex_smsd_merged_total 0",
         }) {
        EXPECT_TRUE(Has(text, line)) << "missing line: " << line << "\n" << text;
    }
    // Families in the order declared.
    EXPECT_LT(text.find("kalvex_smsd_sent_total"), text.find("kalvex_smsd_credit"));
    EXPECT_LT(text.find("kalvex_smsd_credit"), text.find("kalvex_smsd_gateway_latency"));
}

// Four threads of 1000 updates must give exactly 4000, while 40 renderings run in between; an
// update lost to a race would leave a total short. Each 0.5 is under the bound 1, so the bucket
// must agree with the count.
TEST(Metrics, UpdatesFromSeveralThreadsAreAllCounted) {
    Metrics metrics;
    const Counter sent = metrics.AddCounter("sent_total", "Sent.");
    const Histogram latency = metrics.AddHistogram("latency_seconds", "Latency.", {1});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                sent.Add();
                latency.Observe(0.5);
                if (i % 100 == 0) {
                    (void)metrics.Render();
                }
            }
        });
    }
    // The threads use the local metrics by reference, and the final text is complete only after
    // the last update, so all are joined before it is rendered.
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string text = metrics.Render();
    EXPECT_TRUE(Has(text, "sent_total 4000")) << text;
    EXPECT_TRUE(Has(text, "latency_seconds_count 4000")) << text;
    EXPECT_TRUE(Has(text, "latency_seconds_bucket{le=\"1\"} 4000")) << text;
}

}  // namespace
}  // namespace kalvex::relay
