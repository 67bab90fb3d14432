// Counters, gauges and histograms with labels, rendered in the Prometheus
// text exposition format (version 0.0.4). One Metrics object holds them all;
// its families may be updated from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kalvex::relay {

// Label names and values, such as {{"outcome", "accepted"}}. Names are plain
// words (letters, digits, "_"); values may hold any UTF-8 text.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Metrics;
struct MetricFamily;

// A handle on one family, copied freely; valid while its Metrics lives. A
// family shows no sample until its first update: Add(labels, 0) shows a
// series at zero before anything happened.
class Counter {
  public:
    // `by` >= 0; a counter's name ends in "_total".
    void Add(const Labels& labels = {}, double by = 1) const;

  private:
    friend class Metrics;
    Counter(Metrics& owner, MetricFamily& family) : owner_(&owner), family_(&family) {}
    Metrics* owner_;
    MetricFamily* family_;
};

class Gauge {
  public:
    void Set(const Labels& labels, double value) const;
    void Set(double value) const { Set({}, value); }

  private:
    friend class Metrics;
    Gauge(Metrics& owner, MetricFamily& family) : owner_(&owner), family_(&family) {}
    Metrics* owner_;
    MetricFamily* family_;
};

// Observations counted into buckets by their upper bounds (a latency in
// seconds, say), with their sum and count.
class Histogram {
  public:
    void Observe(const Labels& labels, double value) const;
    void Observe(double value) const { Observe({}, value); }

  private:
    friend class Metrics;
    Histogram(Metrics& owner, MetricFamily& family) : owner_(&owner), family_(&family) {}
    Metrics* owner_;
    MetricFamily* family_;
};

class Metrics {
  public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A family, declared once per name; `help` is one line for people.
    // Families are rendered in the order they were declared.
    Counter AddCounter(const std::string& name, const std::string& help);
    Gauge AddGauge(const std::string& name, const std::string& help);
    // `bounds`: the buckets' upper bounds, ascending; +Inf is added.
    Histogram AddHistogram(const std::string& name, const std::string& help,
                           std::vector<double> bounds);

    // Each family's HELP and TYPE lines and its samples, label sets sorted.
    std::string Render() const;

  private:
    friend class Counter;
    friend class Gauge;
    friend class Histogram;
    MetricFamily& Declare(const std::string& name, const std::string& help, int kind,
                          std::vector<double> bounds);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<MetricFamily>> families_;
};

}  // namespace kalvex::relay
