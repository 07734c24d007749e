// The schema of the database file: its tables, full-text tables and triggers, and the upgrade
// steps that bring a file written by an earlier version up to date.
#pragma once

#include "storage/connection.h"

namespace wrenlet::storage {

// Brings the schema of an open connection up to date: creates what is missing, runs each upgrade
// step a file still needs (each commits by itself) and turns on write-ahead logging. Throws when
// the SQLite library lacks a feature the store needs, naming it.
void create_schema(Connection& db);

}  // namespace wrenlet::storage
