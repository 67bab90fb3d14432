// A consistent copy of a whole database by SQLite's online backup.
#pragma once

#include "sqlite/connection.h"

namespace kalvex::sqlite {

// Copies the main database of `from` into `to`, replacing what `to` held,
// in one step under one read transaction of `from`: the copy is one state
// of it, whatever its writers do meanwhile (in WAL mode they go on). While
// `from` is locked by another connection (BUSY), tries again until
// `patienceMs` has passed. Failures throw through `to`'s thrower.
void Backup(Connection& from, Connection& to, int patienceMs = 10000);

}  // namespace kalvex::sqlite
