#include "storage/settings.h"

#include <map>
#include <mutex>
#include <optional>

#include "storage/db.h"

namespace wrenlet::storage {

namespace {

// Every page reads several settings; they are kept here under the store's version, so a page
// reads them from memory while nothing has been committed, and from the table again as soon as
// anything has: a write through set_setting, a statement on any pooled connection, or another
// process (a test's harness) writing the file.
struct SettingsCache {
  std::mutex lock;
  std::uint64_t version = 0;
  std::map<std::string, std::optional<std::string>, std::less<>> values;  // nullopt: no row
};

SettingsCache& cache() {
  static SettingsCache c;
  return c;
}

}  // namespace

std::string get_setting(std::string_view key, std::string_view def) {
  const std::uint64_t version = store_version();
  auto& c = cache();
  {
    std::unique_lock lock(c.lock);
    if (c.version == version) {
      if (auto hit = c.values.find(key); hit != c.values.end()) return hit->second ? *hit->second : std::string(def);
    }
  }
  std::optional<std::string> value;
  {
    auto db = get_db();
    if (auto row = db->query_one("SELECT value FROM settings WHERE key = ?", {key})) value = row->text("value");
  }
  {
    // Read after the version was taken, so the value is at least as new as the version says;
    // a commit in between changes the version, and the next read goes to the table again.
    std::unique_lock lock(c.lock);
    if (version > c.version) {
      c.values.clear();
      c.version = version;
    }
    if (version == c.version) c.values.insert_or_assign(std::string(key), value);
  }
  return value ? *value : std::string(def);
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
