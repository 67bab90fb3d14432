// The libpq connection: connecting, statements prepared once and run with
// bound parameters, notifications, and each failure as an Error that says
// whether the connection is gone.
#include "postgres/connection.h"

#include <libpq-fe.h>

#include <cstdio>

namespace kalvex::postgres {
namespace {

// libpq's message on one line (it breaks its lines and indents the next).
std::string Trimmed(const std::string& message) {
    std::string text;
    for (const char c : message) {
        if (c == '\n' || c == '\t' || c == '\r') {
            if (!text.empty() && text.back() != ' ') {
                text += ' ';
            }
        } else {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// States of a server that cannot serve this connection now: gone, shutting
// down, starting, or read-only (a standby, as after a failover elsewhere).
bool LostState(const std::string& state) {
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03" ||
           state == "25006";
}

}  // namespace

Params& Params::Add(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.17g", value);
    return Add(std::string(text));
}

namespace {

// Defaults that the connection string may override: a bounded wait for a
// server that does not answer, a dead peer found within seconds, and a
// transaction left open by a frozen client ended by the server.
PGconn* Connect(const std::string& conninfo) {
    const char* keywords[] = {
        "connect_timeout",           "keepalives_idle",  "keepalives_interval",
        "keepalives_count",          "tcp_user_timeout", "options",
        "fallback_application_name", "dbname",           nullptr};
    const char* values[] = {"10",          "5",
                            "2",           "3",
                            "10000",       "-c idle_in_transaction_session_timeout=30000",
                            "kalvex-smsd", conninfo.c_str(),
                            nullptr};
    return PQconnectdbParams(keywords, values, 1);
}

}  // namespace

Connection::Connection(const std::string& conninfo) : connection_(Connect(conninfo)) {
    if (connection_ == nullptr) {
        throw Error("cannot connect to the database: out of memory", "", true);
    }
    if (PQstatus(connection_) != CONNECTION_OK) {
        // libpq's message names the host and the cause, never the password.
        const std::string why = Trimmed(PQerrorMessage(connection_));
        PQfinish(connection_);
        connection_ = nullptr;
        throw Error("cannot connect to the database: " + why, "", true);
    }
    // The server's notices ("already exists, skipping") are not for the relay's log.
    PQsetNoticeProcessor(
        connection_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() {
    if (connection_ != nullptr) {
        PQfinish(connection_);
    }
}

bool Connection::Usable() const {
    return PQstatus(connection_) == CONNECTION_OK;
}

void Connection::Fail(const std::string& what, const void* data) {
    const PGresult* result = static_cast<const PGresult*>(data);
    const char* field = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = field != nullptr ? field : "";
    std::string message = Trimmed(result != nullptr ? PQresultErrorMessage(result) : "");
    if (message.empty()) {
        message = Trimmed(PQerrorMessage(connection_));
    }
    // An error without a state is libpq's own: the connection is gone.
    const bool lost = PQstatus(connection_) != CONNECTION_OK || state.empty() || LostState(state);
    throw Error(what + ": " + message, state, lost);
}

void Connection::Execute(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        Result owned(result);
        Fail("the statement failed", result);
    }
    PQclear(result);
}

Result Connection::Query(const std::string& sql, const Params& params) {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        const std::string name = "k" + std::to_string(prepared_.size() + 1);
        PGresult* made = PQprepare(connection_, name.c_str(), sql.c_str(), 0, nullptr);
        if (made == nullptr || PQresultStatus(made) != PGRES_COMMAND_OK) {
            Result owned(made);
            Fail("the statement failed", made);
        }
        PQclear(made);
        found = prepared_.emplace(sql, name).first;
    }
    std::vector<const char*> values;
    values.reserve(params.Values().size());
    for (const std::string& value : params.Values()) {
        values.push_back(value.c_str());
    }
    PGresult* result =
        PQexecPrepared(connection_, found->second.c_str(), static_cast<int>(values.size()),
                       values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        Result owned(result);
        Fail("the statement failed", result);
    }
    return Result(result);
}

int Connection::Socket() const {
    return PQsocket(connection_);
}

std::vector<std::string> Connection::Notifications() {
    if (PQconsumeInput(connection_) == 0) {
        Fail("the connection broke", nullptr);
    }
    std::vector<std::string> channels;
    while (PGnotify* notify = PQnotifies(connection_)) {
        channels.emplace_back(notify->relname);
        PQfreemem(notify);
    }
    return channels;
}

}  // namespace kalvex::postgres
