// The relay's configuration file (/etc/kalvex/smsd.conf): "key = value"
// lines as the command-line sender reads them, global keys first, then one
// section per Alertmanager route:
//
//   listen = 127.0.0.1
//   login = monitoring
//   password_file = /etc/kalvex/smsd.password
//   [route critical]
//   recipients = +420 601 234 567, +420 602 345 678
//   recipients.critical = +420 603 456 789
//   rate = 5 per 10m
//   quiet = 22:00-07:00
//
// A value in double quotes keeps its blanks; a value that opens with a
// quote must close with one. A UTF-8 byte-order mark at the start (as some
// editors write) is skipped. It may hold secrets, so it is read by the rule of every secret file
// (see messaging/secret_file.h): group-readable at most, owned by root or the relay's user. Every
// error names the file, its line and what is wrong, and never holds a password or token.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alert_template.h"
#include "flood.h"
#include "quiet_hours.h"

namespace kalvex::relay {

constexpr const char* kDefaultConfigFile = "/etc/kalvex/smsd.conf";
constexpr unsigned kDefaultPort = 9725;
// The longest a message may wait in the queue: the API's `expires_in` and a
// route's alike.
constexpr std::chrono::seconds kMaxExpiresIn{7 * 24 * 3600};
// The longest `retry_window`: idempotency keys are kept at least a day.
constexpr std::chrono::seconds kMaxRetryWindow{24 * 3600};

// A section "[route NAME]": what POST /alertmanager/NAME sends, and to whom.
struct RouteConfig {
    std::string name;                     // letters, digits, "-", "_", "."
    std::vector<std::string> recipients;  // at least one
    // The text of a notification: a route's own `template`, else the
    // default (DefaultAlertText) when nullopt.
    std::optional<AlertTemplate> alertTemplate;
    bool sendResolved = false;  // `send_resolved`: resolved notifications too
    std::optional<Rate> rate;   // flood control per recipient; nullopt = none
    // `fallback`: who gets the message when a recipient's is not delivered
    // within `fallbackAfter`; "" = nobody.
    std::string fallback;
    std::chrono::seconds fallbackAfter{600};
    std::chrono::seconds expiresIn{3600};  // an alert not sent by then is dropped
    std::string timeZone = "UTC";          // `time_zone`, an IANA name: the texts' times
    // `retry_window`: a notification equal to one queued less than this long
    // ago is Alertmanager's retry (or a cluster peer's copy) and queues
    // nothing; after it, a reminder, sent. Shorter than repeat_interval.
    std::chrono::seconds retryWindow{300};
    // `recipients.SEVERITY` (such as recipients.critical): who gets the
    // alerts whose severity label is SEVERITY (any case) in place of
    // `recipients`, which the others get.
    std::map<std::string, std::vector<std::string>> severityRecipients;
    // `quiet = 22:00-07:00` on the clock of `time_zone`: what arrives then
    // is held until they end and goes as one digest; nullopt = never held.
    std::optional<QuietHours> quiet;
    // `resend_unconfirmed`: a copy with no delivery confirmed within
    // `fallbackAfter` goes once more, marked as a second try, to `fallback`
    // or else to the same recipient (off: nothing is ever sent twice).
    bool resendUnconfirmed = false;
    int line = 0;  // of its section header
};

// The `database` that names a PostgreSQL queue rather than a file.
constexpr const char* kPostgresDatabase = "postgresql";

struct RelayConfig {
    std::string file;  // the file it was read from

    std::string listen = "127.0.0.1";  // an address; beyond loopback only with a token
    unsigned port = kDefaultPort;
    unsigned senders = 4;      // concurrent gateway exchanges, 1 to 64
    double minCredit = 0;      // sending stops below this credit; 0 = no floor
    std::size_t dailyCap = 0;  // messages in any 24 hours; 0 = no cap
    std::size_t maxParts = 3;  // GSM 03.38 parts one message may take, 1 to 10
    // How long a message that reached its end (and its attempts) is kept, 2 days or more.
    std::chrono::seconds keep{30 * 24 * 3600};
    std::string database = "/var/lib/kalvex-smsd/queue.db";
    // `database = postgresql`: the queue is in a PostgreSQL database that
    // several relays may share, reached with the libpq connection string or
    // URI in `database_url_file` (a secret file: it may hold a password).
    std::string databaseUrlFile;
    std::string databaseUrl;  // its first line; never logged or shown
    bool SharedQueue() const { return database == kPostgresDatabase; }
    // This relay among those that share the queue: its senders claim as
    // "NAME/N"; "" = the host's name and a random id, new at each start.
    std::string relayName;
    // How long the relay's lease on the queue holds, and how often its
    // heartbeat renews it (at most half the lease).
    std::chrono::seconds lease{10};
    std::chrono::seconds heartbeat{3};

    std::string tokenFile;  // "" = none
    std::string token;      // its first line: the bearer token clients must give

    std::string login;
    std::string passwordFile;  // "" = the password is in this file
    std::string password;      // `password`, or the first line of `password_file`
    std::string gatewayHost;   // "" = the library's built-in host
    long gatewayPort = 0;      // 0 = the library's built-in port
    std::string caFile;        // "" = the library's built-in choice
    // The senders resume TLS 1.3 sessions with the gateway (TlsSessionCache).
    bool tlsResumption = true;

    std::vector<RouteConfig> routes;

    // The route named `name`, or null.
    const RouteConfig* Route(const std::string& name) const;
    // True when `listen` is a loopback address (127.0.0.0/8, ::1, localhost).
    bool ListensOnLoopback() const;
    // The limits for flood control.
    FloodLimits Flood() const { return {dailyCap, maxParts}; }
};

// Why a recipient cannot be used ("" when it can), as the relay's intake
// checks them; the configuration's recipients are checked with it.
using RecipientCheck = std::function<std::string(const std::string& recipient)>;

struct LoadedRelayConfig {
    std::optional<RelayConfig> config;
    std::string error;  // "FILE:LINE: what is wrong", or "FILE: ..." for the whole file
};

// The configuration in `text`, read from `path`, without touching any file:
// the password file, token file and CA file are named, not read.
LoadedRelayConfig ParseRelayConfig(const std::string& path, const std::string& text,
                                   const RecipientCheck& checkRecipient = nullptr);

// The file at `path`, read as a secret file and parsed; then the password
// file and the token file are read (each as a secret file), the CA file must
// hold a PEM certificate, a `database` given must be in an existing folder
// and, when it exists, be an SQLite file, and listening beyond loopback
// needs a token. With `database = postgresql` the database URL file is
// read (as a secret file) instead.
LoadedRelayConfig LoadRelayConfig(const std::string& path = kDefaultConfigFile,
                                  const RecipientCheck& checkRecipient = nullptr);

}  // namespace kalvex::relay
