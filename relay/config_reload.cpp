// Which settings of a configuration read again take effect, and which are
// kept until a restart.
#include "config_reload.h"

#include <functional>

namespace kalvex::relay {
namespace {

// A setting that needs a restart: its key, its value as the log shows it
// ("" for a secret), and how it is put back.
struct Fixed {
    // Entries with the same key must stand next to each other in the list, since PlanReload
    // compares a key only with the last one it reported.
    const char* key;
    std::function<std::string(const RelayConfig&)> shown;
    std::function<bool(const RelayConfig&, const RelayConfig&)> same;
    std::function<void(const RelayConfig& from, RelayConfig& to)> keep;
};

// Makes `same` and `keep` from one pointer to member, so that the field compared is also the field
// put back.
template <typename Member>
Fixed Setting(const char* key, Member member,
              std::function<std::string(const RelayConfig&)> shown) {
    return Fixed{
        key, std::move(shown),
        [member](const RelayConfig& a, const RelayConfig& b) { return a.*member == b.*member; },
        [member](const RelayConfig& from, RelayConfig& to) { to.*member = from.*member; }};
}

// The empty string makes PlanReload write "the running one", so the value stays out of the
// message; a change is still noticed, because `same` compares the real fields.
std::string Secret(const RelayConfig&) {
    return "";
}

// Serves both the host and the port entry, so a change of either shows the whole address. A port
// of 0 is left out, and with an empty host the port is not shown at all.
std::string Gateway(const RelayConfig& config) {
    if (config.gatewayHost.empty()) {
        return "the built-in gateway";
    }
    return config.gatewayHost +
           (config.gatewayPort != 0 ? ":" + std::to_string(config.gatewayPort) : "");
}

// Built on the first call and then reused. A field without an entry here is taken from the new
// configuration at once, with no line in the plan.
const std::vector<Fixed>& FixedSettings() {
    static const std::vector<Fixed> settings = {
        Setting("listen", &RelayConfig::listen, [](const RelayConfig& c) { return c.listen; }),
        Setting("port", &RelayConfig::port,
                [](const RelayConfig& c) { return std::to_string(c.port); }),
        Setting("database", &RelayConfig::database,
                [](const RelayConfig& c) { return c.database; }),
        Setting("senders", &RelayConfig::senders,
                [](const RelayConfig& c) { return std::to_string(c.senders); }),
        Setting("tls_resumption", &RelayConfig::tlsResumption,
                [](const RelayConfig& c) { return std::string(c.tlsResumption ? "yes" : "no"); }),
        Setting("gateway", &RelayConfig::gatewayHost, Gateway),
        Setting("gateway", &RelayConfig::gatewayPort, Gateway),
        Setting("ca_file", &RelayConfig::caFile,
                [](const RelayConfig& c) { return c.caFile.empty() ? "the built-in" : c.caFile; }),
        Setting("login", &RelayConfig::login, [](const RelayConfig& c) { return c.login; }),
        Setting("password_file", &RelayConfig::passwordFile,
                [](const RelayConfig& c) { return c.passwordFile; }),
        Setting("password", &RelayConfig::password, Secret),
        Setting("token_file", &RelayConfig::tokenFile,
                [](const RelayConfig& c) { return c.tokenFile; }),
        Setting("token", &RelayConfig::token, Secret),
        Setting("min_credit", &RelayConfig::minCredit,
                [](const RelayConfig& c) {
                    std::string text = std::to_string(c.minCredit);
                    // std::to_string writes a double with six decimals: 2.500000 becomes 2.5, and
                    // 10.000000 becomes "10.", which loses its point below.
                    text.erase(text.find_last_not_of('0') + 1);
                    if (!text.empty() && text.back() == '.') {
                        text.pop_back();
                    }
                    return text;
                }),
        Setting("keep", &RelayConfig::keep,
                [](const RelayConfig& c) { return std::to_string(c.keep.count()) + "s"; }),
    };
    return settings;
}

}  // namespace

ReloadPlan PlanReload(const RelayConfig& running, RelayConfig next) {
    ReloadPlan plan;
    std::string lastKey;
    for (const Fixed& setting : FixedSettings()) {
        if (setting.same(running, next)) {
            continue;
        }
        // Comes before the check for a repeated key: when host and port both change, the port gets
        // no line of its own but must still be put back.
        setting.keep(running, next);
        if (lastKey == setting.key) {
            continue;  // one line for a setting of two fields
        }
        lastKey = setting.key;
        const std::string shown = setting.shown(running);
        plan.kept.push_back(std::string(setting.key) + ": needs a restart; kept " +
                            (shown.empty() ? "the running one" : shown));
    }
    // Shared as const only after the loop, when the listed settings hold their running values
    // again.
    plan.config = std::make_shared<const RelayConfig>(std::move(next));
    return plan;
}

}  // namespace kalvex::relay
