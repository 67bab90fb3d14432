// The metrics registry and its Prometheus text rendering.
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kalvex::relay {

namespace {
// Keeps labelled samples in memory and writes them out as text on demand. Declare makes one family
// per name, and the handles wrapped around it point to both the family and its owner. An update
// locks the owner's mutex, finds or makes the series for its labels and changes it; Render holds
// the same mutex, so the text shows no half-made update. The kind fixed at declaration decides how
// a series is laid out and how it is printed.
enum Kind { kCounter, kGauge, kHistogram };
}

struct MetricSeries {
    double value = 0;                    // counter and gauge
    std::vector<std::uint64_t> buckets;  // histogram: per bound, not cumulative; last is +Inf
    double sum = 0;
    std::uint64_t count = 0;
};

struct MetricFamily {
    std::string name;
    std::string help;
    int kind = kCounter;
    std::vector<double> bounds;
    std::map<Labels, MetricSeries> series;

    // The caller holds the owner's mutex. Labels compare as an ordered list, so the same pairs in
    // another order make a second series. A histogram's new series gets one zero per bound and one
    // more for +Inf.
    MetricSeries& Series(const Labels& labels) {
        auto it = series.find(labels);
        if (it == series.end()) {
            it = series.emplace(labels, MetricSeries{}).first;
            it->second.buckets.assign(kind == kHistogram ? bounds.size() + 1 : 0, 0);
        }
        return it->second;
    }
};

namespace {

// A sample value as the format writes it: integers without a fraction,
// others with enough digits to read back the same double.
std::string Number(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char text[32];
    // 2 is written as "2", 0.5 as "0.5" and 0.1 as "0.10000000000000001". The 1e15 limit keeps the
    // form without an exponent well within the buffer.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.17g", value);
    }
    return text;
}

// HELP text escapes "\" and line feeds; label values also escape '"'.
std::string Escaped(const std::string& text, bool quotes) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

// "{a="x",le="0.5"}", or "" for no labels at all.
std::string LabelText(const Labels& labels, const char* extraName = nullptr,
                      const std::string& extraValue = "") {
    std::string out;
    for (const auto& [name, value] : labels) {
        // An empty out means that no label is written yet: the first one brings the opening brace,
        // later ones a comma.
        out += (out.empty() ? "{" : ",") + name + "=\"" + Escaped(value, true) + "\"";
    }
    if (extraName != nullptr) {
        out += (out.empty() ? "{" : ",") + std::string(extraName) + "=\"" + extraValue + "\"";
    }
    return out.empty() ? out : out + "}";
}

void RenderFamily(const MetricFamily& family, std::string& out) {
    // Indexed by Kind, so the words must stay in the order of the enum.
    static const char* const kTypes[] = {"counter", "gauge", "histogram"};
    out += "# HELP " + family.name + " " + Escaped(family.help, false) + "\n";
    out += "# TYPE " + family.name + " " + kTypes[family.kind] + "\n";
    for (const auto& [labels, series] : family.series) {
        if (family.kind != kHistogram) {
            out += family.name + LabelText(labels) + " " + Number(series.value) + "\n";
            continue;
        }
        // Buckets are stored apart and added up here, because the format counts under each bound
        // everything at or below it. With bounds 0.1 and 1, the observations 0.05, 0.5 and 3 are
        // stored as 1, 1, 1 and printed as 1, 2, 3.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < series.buckets.size(); ++i) {
            cumulative += series.buckets[i];
            const std::string bound = i < family.bounds.size() ? Number(family.bounds[i]) : "+Inf";
            out += family.name + "_bucket" + LabelText(labels, "le", bound) + " " +
                   std::to_string(cumulative) + "\n";
        }
        out += family.name + "_sum" + LabelText(labels) + " " + Number(series.sum) + "\n";
        out +=
            family.name + "_count" + LabelText(labels) + " " + std::to_string(series.count) + "\n";
    }
}

}  // namespace

void Counter::Add(const Labels& labels, double by) const {
    // Put as a negation so that NaN, for which the comparison is false, is turned away too. 0
    // passes and makes the series appear.
    if (!(by >= 0)) {
        return;  // a counter never falls
    }
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    family_->Series(labels).value += by;
}

void Gauge::Set(const Labels& labels, double value) const {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    family_->Series(labels).value = value;
}

void Histogram::Observe(const Labels& labels, double value) const {
    if (std::isnan(value)) {
        return;  // it would make the sum NaN for good
    }
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    MetricSeries& series = family_->Series(labels);
    const auto& bounds = family_->bounds;
    // lower_bound finds the first bound not below the value, so a value equal to a bound falls
    // into that bound's bucket. A value above the last bound gives bounds.size(), the +Inf bucket.
    const std::size_t bucket = static_cast<std::size_t>(
        std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    ++series.buckets[bucket];
    series.sum += value;
    ++series.count;
}

// Defined here and not in the header, because destroying the families needs the full type of
// MetricFamily.
Metrics::Metrics() = default;
Metrics::~Metrics() = default;

MetricFamily& Metrics::Declare(const std::string& name, const std::string& help, int kind,
                               std::vector<double> bounds) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& family : families_) {
        if (family->name == name) {
            return *family;
        }
    }
    std::sort(bounds.begin(), bounds.end());
    // Equal bounds stand side by side once sorted, which unique relies on; left in, they would
    // print the same "le" twice.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    bounds.erase(std::remove_if(bounds.begin(), bounds.end(),
                                [](double bound) { return !std::isfinite(bound); }),
                 bounds.end());
    // Held by pointer, so that growth of families_ moves the pointers and not the families, to
    // which handles given out earlier still refer.
    auto family = std::make_unique<MetricFamily>();
    family->name = name;
    family->help = help;
    family->kind = kind;
    family->bounds = std::move(bounds);
    families_.push_back(std::move(family));
    return *families_.back();
}

Counter Metrics::AddCounter(const std::string& name, const std::string& help) {
    return Counter(*this, Declare(name, help, kCounter, {}));
}

Gauge Metrics::AddGauge(const std::string& name, const std::string& help) {
    return Gauge(*this, Declare(name, help, kGauge, {}));
}

Histogram Metrics::AddHistogram(const std::string& name, const std::string& help,
                                std::vector<double> bounds) {
    return Histogram(*this, Declare(name, help, kHistogram, std::move(bounds)));
}

std::string Metrics::Render() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& family : families_) {
        RenderFamily(*family, out);
    }
    return out;
}

}  // namespace kalvex::relay
