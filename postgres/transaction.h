// A transaction on a connection, rolled back unless committed.
#pragma once

#include "postgres/connection.h"

namespace kalvex::postgres {

// BEGIN on construction; Commit() makes it durable, otherwise the destructor
// rolls it back (or leaves it to a connection that is gone).
class Transaction {
  public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // `first` (a statement without parameters, such as a NOTIFY) runs in the
    // same round trip just before the COMMIT.
    void Commit(const std::string& first = "");

  private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace kalvex::postgres
