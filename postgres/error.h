// The error a failure of the database is reported as, saying whether the
// server can be reached at all (so that the caller can wait and reconnect).
#pragma once

#include <stdexcept>
#include <string>

namespace kalvex::postgres {

class Error : public std::runtime_error {
  public:
    Error(const std::string& message, std::string sqlState, bool connectionLost)
        : std::runtime_error(message),
          sqlState_(std::move(sqlState)),
          connectionLost_(connectionLost) {}

    // The SQLSTATE of the server's error ("40P01"); "" when there was none.
    const std::string& SqlState() const { return sqlState_; }
    // The connection is gone (or was never made, or the server is shutting
    // down or read-only after a failover): only a new one can go on.
    bool ConnectionLost() const { return connectionLost_; }

  private:
    std::string sqlState_;
    bool connectionLost_;
};

}  // namespace kalvex::postgres
