// kalvex_inbox_bench: the sandbox's inbox under load, in one run.
//  1. Listing the newest 50 of 100,000 stored messages: in the store itself
//     in memory and on a --db file (median, and the memory the messages
//     take), and through the JSON API of a sandbox serving that file (median,
//     and the sandbox's resident size).
//  2. A gateway send's latency through the library (fresh connection per
//     call), unloaded and with 100 event streams open, in the same run.
//  3. The request log's cost per send: one entry added, in process.
//   kalvex_inbox_bench [--quick]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "communicator.h"
#include "process_memory.h"
#include "samples.h"
#include "state/requests.h"
#include "state/store.h"

namespace {

using namespace kalvex;
using std::chrono::milliseconds;

constexpr std::size_t kStored = 100000;
constexpr int kStreams = 100;

double Now() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sandbox::state::NewMessage Message(std::size_t i) {
    sandbox::state::NewMessage message;
    message.account = "kiwi";
    const std::string number = std::to_string(601000000 + i % 5000);
    message.recipient = number;
    message.normalizedRecipient = "420" + number;
    message.text =
        "Dobr\xC3\xBD den, va\xC5\xA1"
        "e objedn\xC3\xA1vka " +
        std::to_string(i) + " je p\xC5\x99ipravena k vyzvednut\xC3\xAD.";
    message.receivedText = message.text;
    message.outcome = sandbox::state::DeliveryStatus::Delivered;
    message.outcomeAfter = milliseconds(12000);
    return message;
}

long ResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Fills a store with kStored messages and times listing the newest 50.
void ListingInTheStore(const std::string& label, const std::string& path, int runs) {
    const long before = bench::ReadProcessMemory().rssKib;
    double filled = 0;
    {
        sandbox::state::Store store({path, kStored});
        store.UseAccounts({"kiwi"}, 1000000000);
        const double start = Now();
        for (std::size_t i = 0; i < kStored; ++i) {
            store.Accept(Message(i), 1);
        }
        filled = Now() - start;
        const long after = bench::ReadProcessMemory().rssKib;
        bench::Samples newest = bench::Measure({5, runs, milliseconds(20000)}, [&] {
            return store.List({{}, {}, {}, 50, {}, {}, {}}).messages.size() == 50;
        });
        bench::Samples recipient = bench::Measure({5, runs, milliseconds(20000)}, [&] {
            return store.List({std::string("420601000007"), {}, {}, 50, {}, {}, {}})
                       .messages.size() == 20;
        });
        std::printf("| store, %-22s | %8.3f | %8.3f | %8ld | %7.1f |\n", label.c_str(),
                    newest.MedianWallMs(), recipient.MedianWallMs(), (after - before) / 1024,
                    kStored / (filled / 1000));
    }
}

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Times GET /api/v1/messages?limit=50 on one keep-alive connection.
bench::Samples ListingThroughTheApi(const std::string& ui, int runs) {
    CURL* curl = curl_easy_init();
    const std::string url = ui + "api/v1/messages?limit=50";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    bench::Samples samples = bench::Measure({5, runs, milliseconds(20000)}, [&] {
        long status = 0;
        return curl_easy_perform(curl) == CURLE_OK &&
               curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    });
    curl_easy_cleanup(curl);
    return samples;
}

// kStreams connections to GET /api/v1/events, drained by one thread.
class OpenStreams {
  public:
    OpenStreams(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(fd);
                continue;
            }
            const std::string request =
                "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAccept: text/event-stream\r\n\r\n";
            if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
                close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
        drainer_ = std::thread([this] { Drain(); });
    }
    ~OpenStreams() {
        stop_ = true;
        drainer_.join();
        for (int fd : fds_) {
            close(fd);
        }
    }
    std::size_t Open() const { return fds_.size(); }
    long MessageEvents() const { return events_.load(); }

  private:
    void Drain() {
        std::vector<pollfd> polls;
        for (int fd : fds_) {
            polls.push_back({fd, POLLIN, 0});
        }
        char buffer[65536];
        while (!stop_) {
            if (poll(polls.data(), polls.size(), 50) <= 0) {
                continue;
            }
            for (pollfd& p : polls) {
                if (p.revents & POLLIN) {
                    const ssize_t got = read(p.fd, buffer, sizeof buffer);
                    for (ssize_t i = 0; got > 0 && i + 14 <= got; ++i) {
                        if (std::memcmp(buffer + i, "event: message", 14) == 0) {
                            ++events_;
                        }
                    }
                }
            }
        }
    }

    std::vector<int> fds_;
    std::thread drainer_;
    std::atomic<bool> stop_{false};
    std::atomic<long> events_{0};
};

bench::Samples Sends(const GatewayTarget& target, int calls) {
    return bench::Measure({5, calls, milliseconds(60000)}, [&] {
        Communicator communicator(target);
        SmsInfo info;
        return communicator.Send("kiwi", "kiwi", "601234567", "Ahoj", &info) == 0;
    });
}

void PrintSends(const char* label, const bench::Samples& samples) {
    std::printf("| %-34s | %6zu | %8.3f | %8.3f | %zu |\n", label, samples.Calls(),
                samples.MedianWallMs(), samples.WallPercentileMs(0.99), samples.failures);
}

// What the request log adds to each send: one entry, as an accepted send
// makes it, added to a log that keeps kStored (with a listener, as the
// inbox has), in microseconds.
void RequestLogCost(int adds) {
    sandbox::state::RequestLog log(kStored);
    std::size_t heard = 0;
    log.SetListener([&heard](const sandbox::state::RequestEntry&, std::uint64_t) { ++heard; });
    sandbox::state::RequestEntry entry;
    entry.method = "POST";
    entry.route = "/apixml30/receiver";
    entry.account = "kiwi";
    entry.recipient = "+420 601 234 567";
    entry.outcome = "accepted";
    entry.result = "3f2a9c01b7de";
    entry.httpStatus = 200;
    entry.messageId = "3f2a9c01b7de";
    const double start = Now();
    for (int i = 0; i < adds; ++i) {
        entry.time = std::chrono::system_clock::now();
        log.Add(entry);
    }
    const double took = Now() - start;
    std::printf("\nThe request log's cost per send: %.2f us per entry (%d entries, %zu heard)\n",
                took * 1000.0 / adds, adds, heard);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int runs = quick ? 50 : 300;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    char pattern[] = "/dev/shm/kalvex-inbox-bench-XXXXXX";
    const std::string work = mkdtemp(pattern);
    const std::string db = work + "/inbox.db";

    std::printf("Listing the newest 50 of %zu stored messages (medians in ms)\n\n", kStored);
    std::printf("| where                         | newest 50 | by recipient | MiB | fills/s |\n");
    std::printf("|---|---|---|---|---|\n");
    ListingInTheStore("in memory", "", runs);
    // The file lives on tmpfs so that filling it takes seconds; the listing
    // reads through SQLite's page cache either way.
    ListingInTheStore("--db file", db, runs);
    {
        test::Sandbox sandbox(0, {"--db", db, "--quiet"});
        const bench::Samples api = ListingThroughTheApi(sandbox.UiUrl(), runs);
        std::printf("| API of a sandbox on that file  | %8.3f | - | %ld (resident) | - |\n\n",
                    api.MedianWallMs(), ResidentKib(sandbox.Program().Pid()) / 1024);
    }
    {
        // What one commit costs on a real disk: the time of an accepted send's answer.
        char diskPattern[] = "/tmp/kalvex-inbox-bench-XXXXXX";
        const std::string disk = mkdtemp(diskPattern);
        sandbox::state::Store store({disk + "/inbox.db", kStored});
        store.UseAccounts({"kiwi"}, 1000000000);
        std::size_t i = 0;
        const bench::Samples commits =
            bench::Measure({5, quick ? 100 : 500, milliseconds(20000)},
                           [&] { return store.Accept(Message(i++), 1).has_value(); });
        std::printf(
            "One accepted message committed to a file on %s: median %.3f ms, 99th %.3f ms\n\n",
            "/tmp (ext4 here)", commits.MedianWallMs(), commits.WallPercentileMs(0.99));
        std::filesystem::remove_all(disk);
    }

    std::printf("A gateway send through the library (fresh TLS connection per call), ms\n\n");
    std::printf(
        "| while                              |  calls |   median |     99th | failures |\n");
    std::printf("|---|---|---|---|---|\n");
    {
        test::Sandbox sandbox(0, {"--quiet", "--credit", "1000000"});
        GatewayTarget target;
        target.xmlApiHost = "localhost";
        target.directApiHost = "localhost";
        target.port = sandbox.Port();
        target.caFile = sandbox.CaFile();
        const bench::Samples unloaded = Sends(target, runs);
        bench::Samples loaded;
        long events = 0;
        std::size_t open = 0;
        {
            OpenStreams streams(sandbox.UiPort(), kStreams);
            std::this_thread::sleep_for(milliseconds(200));
            open = streams.Open();
            loaded = Sends(target, runs);
            std::this_thread::sleep_for(milliseconds(200));
            events = streams.MessageEvents();
        }
        const bench::Samples after = Sends(target, runs);
        PrintSends("no event stream open", unloaded);
        PrintSends((std::to_string(open) + " event streams open").c_str(), loaded);
        PrintSends("no event stream open, again", after);
        std::printf("\nmessage events the %zu streams received: %ld (expected %zu)\n", open, events,
                    open * (loaded.Calls() + 5));
    }
    RequestLogCost(quick ? 20000 : 200000);
    std::filesystem::remove_all(work);
    curl_global_cleanup();
    return 0;
}
