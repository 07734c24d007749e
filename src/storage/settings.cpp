#include "storage/settings.h"

#include <cstdint>
#include <map>
#include <memory>

#include "storage/db.h"
#include "text/thread_annotations.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace wrenlet::storage {

namespace {

constexpr const char* kUpsert =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// Every stored setting, read by one statement, so it is one state of the table: a page that
// shows several settings from one snapshot never shows half of a save.
struct Snapshot {
  std::uint64_t version = 0;  // the store's version when it was read; the rows are at least that new
  std::map<std::string, std::string, std::less<>> values;
};

// Every page reads several settings; they are kept here under the store's version, so a page
// reads them from memory while nothing has been committed, and from the table again as soon as
// anything has: a write through set_setting, a statement on any pooled connection, or another
// process (a test's harness) writing the file.
struct SettingsCache {
  Mutex lock;
  std::shared_ptr<const Snapshot> latest GUARDED_BY(lock);
};

SettingsCache& cache() {
  static SettingsCache c;
  return c;
}

// The snapshot this thread read last. Under a VersionPin the version stays the same for the whole
// request, so every setting the request reads comes from this one snapshot, even when another
// thread has meanwhile read a newer one into the cache.
thread_local std::shared_ptr<const Snapshot> t_snapshot;

std::shared_ptr<const Snapshot> current_snapshot() {
  const std::uint64_t version = store_version();
  if (t_snapshot && t_snapshot->version == version) return t_snapshot;
  auto& c = cache();
  {
    MutexLock lock(c.lock);
    if (c.latest && c.latest->version == version) return t_snapshot = c.latest;
  }
  // Read after the version was taken, so the rows are at least as new as the version says; a
  // commit in between changes the version, and the next read goes to the table again.
  auto fresh = std::make_shared<Snapshot>();
  fresh->version = version;
  {
    auto db = get_db();
    for (const auto& row : db->query("SELECT key, value FROM settings")) {
      fresh->values.insert_or_assign(row.text("key"), row.text("value"));
    }
  }
  {
    MutexLock lock(c.lock);
    if (!c.latest || c.latest->version < version) c.latest = fresh;
  }
  return t_snapshot = std::move(fresh);
}

void upsert(Connection& db, std::string_view key, std::string_view value) { db.execute(kUpsert, {key, value}); }

bool is_on(const Setting& setting) { return get_setting(setting) == "1"; }

// The host goes into a line of the mesh configuration file: a blank or a control character inside
// it would end or split the value there.
bool valid_host(std::string_view host) {
  if (text::repair_utf8(host) != host) return false;
  if (text::unicode_split(host).size() != 1) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls, U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < host.size() && static_cast<unsigned char>(host[i + 1]) <= 0x9f) return false;
  }
  return true;
}

}  // namespace

std::string get_setting(std::string_view key, std::string_view def) {
  const auto snapshot = current_snapshot();
  auto hit = snapshot->values.find(key);
  return hit != snapshot->values.end() ? hit->second : std::string(def);
}

std::string get_setting(const Setting& setting) { return get_setting(setting.key, setting.absent); }

void set_setting(std::string_view key, std::string_view value) {
  auto db = get_db();
  upsert(*db, key, value);
  db->commit();
}

void set_setting(const Setting& setting, std::string_view value) { set_setting(setting.key, value); }

void set_settings(const std::vector<std::pair<Setting, std::string>>& values) {
  auto db = get_db();
  for (const auto& [setting, value] : values) upsert(*db, setting.key, value);
  db->commit();  // a failure before this leaves nothing: the pool rolls the connection back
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

std::string get_or_set_setting(const Setting& setting, std::string_view value) {
  return get_or_set_setting(setting.key, value);
}

std::string get_site_name() { return get_setting(kSiteName); }

bool semantic_search_enabled() { return is_on(kSemanticSearch); }

bool reranker_enabled() { return is_on(kUseReranker); }

bool link_check_enabled() { return is_on(kLinkCheck); }

SharingMode sharing_mode_of(std::string_view stored) {
  if (stored == SHARING_EVERYONE) return SharingMode::kEveryone;
  if (stored == SHARING_FRIENDS) return SharingMode::kFriends;
  return SharingMode::kOff;
}

SharingMode sharing_mode() { return sharing_mode_of(get_setting(kSharingEnabled)); }

std::string custom_template() { return get_setting(kCustomTemplate); }

std::string transport_host() { return get_setting(kTransportHost); }

std::optional<long> port_number(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

CheckedValue check_setting(const Setting& setting, std::string_view given) {
  switch (setting.type) {
    case SettingType::kFlag:
      return {given == "1" ? "1" : "0", ""};
    case SettingType::kSharing:
      if (given == SHARING_EVERYONE || given == SHARING_FRIENDS) return {std::string(given), ""};
      return {std::string(SHARING_OFF), ""};
    case SettingType::kName: {
      std::string name = text::unicode_trim(given);
      if (name.empty()) name = setting.absent;
      return {std::move(name), ""};
    }
    case SettingType::kHost: {
      std::string host = text::unicode_trim(given);
      if (host.empty() || !valid_host(host)) return {"", std::string(kBadHostMessage)};
      return {std::move(host), ""};
    }
    case SettingType::kPort:
      if (auto port = port_number(text::unicode_trim(given))) return {std::to_string(*port), ""};
      return {"", std::string(kBadPortMessage)};
    case SettingType::kTemplate:
      return {std::string(given), ""};
    case SettingType::kToken:
      break;
  }
  return {"", std::string(setting.key) + " is set by the program, not by a form."};
}

TransportPort transport_port() {
  const std::string stored = get_setting(kTransportPort);
  if (auto port = port_number(stored)) return {*port, std::nullopt};
  return {DEFAULT_TRANSPORT_PORT, stored};
}

}  // namespace wrenlet::storage
