// Beginning, committing and rolling back a transaction.
#include "sqlite/transaction.h"

namespace kalvex::sqlite {

Transaction::Transaction(Connection& connection) : connection_(connection) {
    connection_.Execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_) {
        sqlite3_exec(connection_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::Commit() {
    connection_.Execute("COMMIT");
    open_ = false;
}

}  // namespace kalvex::sqlite
