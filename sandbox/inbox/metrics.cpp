// Rendering the sandbox's metrics as Prometheus text.
#include "metrics.h"

#include <cstdio>

namespace kalvex::sandbox::inbox {
namespace {

// A label value with '\', '"' and line feeds escaped.
std::string LabelValue(std::string_view value) {
    std::string escaped;
    for (const char c : value) {
        // A bare quote would end the label value early, and a raw line feed would split the sample
        // in two. The backslash itself is doubled so that it can't be read as the start of an
        // escape.
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Goes once before the samples of its metric, which must follow it as one group. Name and help are
// written unescaped, so they must hold no line feeds.
void Family(std::string& text, const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string MetricsText(
    const std::map<std::pair<std::string, std::string>, std::uint64_t>& requests,
    const std::map<std::string, std::uint64_t>& faultHits,
    const std::vector<AccountSummary>& accounts, std::size_t storedMessages) {
    std::string text;
    Family(text, "kalvex_sandbox_requests_total", "counter",
           "Requests to the gateway by route and outcome.");
    // The map's keys are unique, so no label pair is written twice; an empty map leaves just the
    // two header lines.
    for (const auto& [key, count] : requests) {
        text += "kalvex_sandbox_requests_total{route=\"" + LabelValue(key.first) + "\",outcome=\"" +
                LabelValue(key.second) + "\"} " + std::to_string(count) + "\n";
    }
    Family(text, "kalvex_sandbox_fault_hits_total", "counter",
           "Requests to the gateway that the fault rule acted on, by fault kind.");
    for (const auto& [kind, count] : faultHits) {
        text += "kalvex_sandbox_fault_hits_total{kind=\"" + LabelValue(kind) + "\"} " +
                std::to_string(count) + "\n";
    }
    Family(text, "kalvex_sandbox_messages_stored", "gauge", "Messages the sandbox holds now.");
    text += "kalvex_sandbox_messages_stored " + std::to_string(storedMessages) + "\n";
    Family(text, "kalvex_sandbox_account_credit", "gauge", "The credit of each account.");
    for (const AccountSummary& account : accounts) {
        // Built from whole cents, without floating point: 1205 splits into 12 and 5, and %02lld
        // pads the latter to give 12.05. The casts make the arguments match the format whatever
        // integer type Cents is.
        char amount[32];
        std::snprintf(amount, sizeof amount, "%lld.%02lld",
                      static_cast<long long>(account.credit / 100),
                      static_cast<long long>(account.credit % 100));
        text += "kalvex_sandbox_account_credit{account=\"" + LabelValue(account.login) + "\"} " +
                amount + "\n";
    }
    return text;
}

}  // namespace kalvex::sandbox::inbox
