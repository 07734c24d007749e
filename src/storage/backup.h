// A consistent copy of the whole database file, taken with SQLite's online backup while the
// program goes on reading and writing: what the "database backup" download sends.
#pragma once

#include <filesystem>

#include "storage/connection.h"

namespace wrenlet::storage {

// Copies the database of db (its "main" schema) into the file dest, which must not be open
// elsewhere; an existing file there is overwritten. The copy is one snapshot: writes made by
// other connections while it runs are either all in it or none. Throws DatabaseError when SQLite
// cannot make it. REQUIRES: db has no write transaction of its own open.
void backup_database(Connection& db, const std::filesystem::path& dest);

}  // namespace wrenlet::storage
