// BEGIN, COMMIT, and ROLLBACK unless committed.
#include "postgres/transaction.h"

namespace kalvex::postgres {

Transaction::Transaction(Connection& connection) : connection_(connection) {
    connection_.Execute("BEGIN");
}

Transaction::~Transaction() {
    if (open_ && connection_.Usable()) {
        try {
            connection_.Execute("ROLLBACK");
        } catch (const Error&) {
            // The connection broke: the server rolls it back.
        }
    }
}

void Transaction::Commit(const std::string& first) {
    open_ = false;
    connection_.Execute(first.empty() ? std::string("COMMIT") : first + "; COMMIT");
}

}  // namespace kalvex::postgres
