// The schema of the database file: its tables, full-text tables and triggers, and the upgrade
// steps that bring a file written by an earlier version up to date.
#pragma once

#include <functional>
#include <string>

#include "storage/connection.h"

namespace wrenlet::storage {

// Told a line of progress when an upgrade step has long work to do (a rebuilt index).
using Progress = std::function<void(const std::string&)>;

// Brings the schema of an open connection up to date: creates what is missing, runs each upgrade
// step a file still needs (each commits by itself) and turns on write-ahead logging. Throws when
// the SQLite library lacks a feature the store needs, naming it. progress, when given, hears what
// a long upgrade step is doing.
void create_schema(Connection& db, const Progress& progress = {});

}  // namespace wrenlet::storage
