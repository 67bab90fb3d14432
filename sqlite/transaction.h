// A transaction on a connection, rolled back unless committed.
#pragma once

#include "sqlite/connection.h"

namespace kalvex::sqlite {

// BEGIN IMMEDIATE on construction; Commit() makes it durable, otherwise the
// destructor rolls it back.
class Transaction {
  public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

  private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace kalvex::sqlite
