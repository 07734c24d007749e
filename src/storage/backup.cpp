#include "storage/backup.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace wrenlet::storage {

void backup_database(Connection& db, const std::filesystem::path& dest) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> target(raw, sqlite3_close);
  if (rc != SQLITE_OK) throw DatabaseError("cannot open the backup file: " + std::string(sqlite3_errstr(rc)), rc);
  // A writer holding the lock only delays the copy; a copy started over because the source
  // changed under it is not possible with -1 (all pages in one step, inside one read snapshot).
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<sqlite3_backup, int (*)(sqlite3_backup*)> backup(
        sqlite3_backup_init(target.get(), "main", db.handle(), "main"), sqlite3_backup_finish);
    if (!backup) {
      throw DatabaseError("cannot start the backup: " + std::string(sqlite3_errmsg(target.get())),
                          sqlite3_errcode(target.get()));
    }
    rc = sqlite3_backup_step(backup.get(), -1);
    if (rc == SQLITE_DONE) {
      rc = sqlite3_backup_finish(backup.release());
      if (rc != SQLITE_OK) throw DatabaseError("backup failed: " + std::string(sqlite3_errstr(rc)), rc);
      return;
    }
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt >= 100) {
      throw DatabaseError("backup failed: " + std::string(sqlite3_errstr(rc)), rc);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace wrenlet::storage
