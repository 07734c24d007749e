// Where the database file lives, its opening at start-up, and the pool of connections with the
// store version that cached readings are kept under.
#include "storage/db.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "storage/schema.h"

namespace wrenlet::storage {

namespace {

constexpr int kPooledBusyTimeoutMs = 10000;
// The most of the store a pooled connection reads through a memory map (SQLite's build may cap it
// lower). The search page reads the same full-text pages on every request; through the map they
// are the system's cached pages, read in place, instead of copies made again each time into a
// connection's small page cache.
constexpr long long kPooledMmapBytes = 1LL << 40;
constexpr int kInitBusyTimeoutMs = 5000;

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("cannot find the home directory: HOME is not set");
}

std::mutex g_pool_mutex;
// Handed out by store_version: every pool's numbers come from here, so a pool made after a
// reset never repeats one that something was kept under.
std::atomic<std::uint64_t> g_last_version{0};
std::unique_ptr<ConnectionPool> g_pool;

}  // namespace

std::filesystem::path data_dir() { return home_dir() / ".wrenlet"; }

std::filesystem::path database_path() { return data_dir() / "index.db"; }

void init_db() {
  std::filesystem::create_directories(data_dir());
  Connection db(database_path(), kInitBusyTimeoutMs, /*foreign_keys=*/false);
  create_schema(db);
}

std::unique_ptr<Connection> ConnectionPool::acquire() {
  {
    std::unique_lock lock(pool_lock_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      try {
        conn->query("SELECT 1");
        return conn;
      } catch (const DatabaseError&) {
        conn.reset();  // a broken connection is dropped and replaced
      }
    }
  }
  auto conn = std::make_unique<Connection>(file_, kPooledBusyTimeoutMs, /*foreign_keys=*/true);
  conn->execute_script("PRAGMA journal_mode=WAL");
  conn->execute_script("PRAGMA mmap_size = " + std::to_string(kPooledMmapBytes));
  return conn;
}

void ConnectionPool::release(std::unique_ptr<Connection> db) {
  if (!db) return;
  // A user that failed between a write and its commit must not leave its writes for the next
  // user's commit, nor hold the write lock while the connection sits idle.
  if (db->in_transaction()) {
    try {
      db->rollback();
    } catch (const DatabaseError&) {
      return;  // cannot be cleaned: close it instead of pooling it
    }
  }
  std::unique_lock lock(pool_lock_);
  if (idle_.size() < kPoolSize) idle_.push_back(std::move(db));
}

std::uint64_t ConnectionPool::store_version() {
  std::unique_lock lock(watch_lock_);
  if (!data_version_) {
    watcher_ = std::make_unique<Connection>(file_, kPooledBusyTimeoutMs, /*foreign_keys=*/false);
    data_version_ = std::make_unique<Statement>(*watcher_, "PRAGMA data_version");
  }
  std::int64_t seen = -1;
  try {
    data_version_->bind({});
    if (data_version_->step()) seen = data_version_->row()[0].integer();
    data_version_->reset();
  } catch (const DatabaseError&) {
    data_version_->reset();
    seen = -1;  // unreadable now: nothing read under an earlier number stays trusted
  }
  // SQLite's figure changes whenever another connection has committed; it is this watcher's
  // own, so it is turned into a number no other pool hands out.
  if (seen != last_data_version_ || seen < 0 || version_ == 0) {
    last_data_version_ = seen;
    version_ = ++g_last_version;
  }
  return version_;
}

std::size_t ConnectionPool::idle_count() {
  std::unique_lock lock(pool_lock_);
  return idle_.size();
}

ConnectionPool& pool() {
  std::unique_lock lock(g_pool_mutex);
  if (!g_pool) g_pool = std::make_unique<ConnectionPool>(database_path());
  return *g_pool;
}

namespace {

struct PinnedVersion {
  int depth = 0;        // VersionPins alive on this thread
  bool read = false;    // version below was read under the outermost pin
  std::uint64_t version = 0;
  std::uint64_t commits = 0;  // commits_on_this_thread() just before it was read
};

thread_local PinnedVersion t_pinned;

}  // namespace

VersionPin::VersionPin() { ++t_pinned.depth; }

VersionPin::~VersionPin() {
  if (--t_pinned.depth == 0) t_pinned.read = false;
}

std::uint64_t store_version() {
  auto& pin = t_pinned;
  const std::uint64_t commits = commits_on_this_thread();
  if (pin.depth > 0 && pin.read && pin.commits == commits) return pin.version;
  const std::uint64_t version = pool().store_version();
  if (pin.depth > 0) {
    pin.read = true;
    pin.version = version;
    pin.commits = commits;
  }
  return version;
}

Db get_db() {
  auto& p = pool();
  return Db(p, p.acquire());
}

void return_db(Db& db) { db.release(); }

void reset_pool() {
  std::unique_lock lock(g_pool_mutex);
  g_pool.reset();
}

}  // namespace wrenlet::storage
