#include "storage/settings.h"

#include "storage/db.h"

namespace wrenlet::storage {

std::string get_setting(std::string_view key, std::string_view def) {
  auto db = get_db();
  auto row = db->query_one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) return std::string(def);
  return row->text("value");
}

void set_setting(std::string_view key, std::string_view value) {
  auto db = get_db();
  db->execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      {key, value});
  db->commit();
}

std::string get_or_set_setting(std::string_view key, std::string_view value) {
  auto db = get_db();
  db->execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value WHERE settings.value IS NULL OR settings.value = ''",
      {key, value});
  db->commit();
  return db->query_one("SELECT value FROM settings WHERE key = ?", {key})->text("value");
}

std::string get_site_name() { return get_setting("site_name", "wrenlet"); }

}  // namespace wrenlet::storage
