// The database file: where it lives, its opening at start-up, and the pool of connections through
// which every other subsystem reaches it, with the store version that readings are cached under.
// The schema itself is schema.h's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::storage {

// ~/.wrenlet, from HOME (or the password database when HOME is unset).
std::filesystem::path data_dir();
// ~/.wrenlet/index.db
std::filesystem::path database_path();

// Creates the data directory and the database if needed and brings the schema up to date.
// Each upgrade step commits by itself. Throws on failure; start-up stops then.
// REQUIRES: called once at start-up before any pooled connection exists.
void init_db();

// Idle connections, most recently returned first. Holds at most kPoolSize.
class ConnectionPool {
 public:
  static constexpr std::size_t kPoolSize = 4;

  explicit ConnectionPool(std::filesystem::path file) : file_(std::move(file)) {}

  // A reused connection that passes the "SELECT 1" probe, else a new one.
  std::unique_ptr<Connection> acquire();
  // Rolls back any transaction its user left open, then keeps it if fewer than kPoolSize are
  // idle, else closes it.
  void release(std::unique_ptr<Connection> db);

  std::size_t idle_count();
  const std::filesystem::path& file() const { return file_; }

  // A number that stays the same only while nothing has been committed to the file, by any
  // connection of this process or another; a new pool never repeats an earlier pool's numbers.
  // What is read from the store may be kept in memory under this number instead of being read
  // again on every request. Costs one statement already prepared on a connection of its own.
  std::uint64_t store_version();

 private:
  std::filesystem::path file_;
  std::mutex pool_lock_;  // guards idle_ only; never held while opening a connection
  std::vector<std::unique_ptr<Connection>> idle_;

  std::mutex watch_lock_;  // guards the four below
  std::unique_ptr<Connection> watcher_;  // only reads "PRAGMA data_version"; never writes
  std::unique_ptr<Statement> data_version_;
  std::int64_t last_data_version_ = -1;
  std::uint64_t version_ = 0;
};

// A pooled connection for one thread's exclusive use; its destructor gives it back.
class Db {
 public:
  Db(ConnectionPool& pool, std::unique_ptr<Connection> conn) : pool_(&pool), conn_(std::move(conn)) {}
  Db(Db&&) noexcept = default;
  Db& operator=(Db&&) noexcept = default;
  ~Db() { release(); }

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  // Gives the connection back now (return_db); the handle is empty afterwards.
  void release() {
    if (conn_) pool_->release(std::move(conn_));
  }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;
};

// The process-wide pool on database_path(), created at first use.
ConnectionPool& pool();
// The process-wide pool's store_version(); under a VersionPin, the pinned number.
std::uint64_t store_version();

// While one lives on a thread, store_version() there reads the store's version once and answers
// with that number again until the thread itself commits (then it reads it anew). A page asks
// for the version once for every setting it shows, and each reading costs a read transaction;
// what other threads or processes commit meanwhile is seen by the thread's next pin, that is, by
// the next request. Pins nest; the outermost decides.
class VersionPin {
 public:
  VersionPin();
  ~VersionPin();
  VersionPin(const VersionPin&) = delete;
  VersionPin& operator=(const VersionPin&) = delete;
};
// Takes a connection from the process-wide pool.
Db get_db();
// Gives it back (the same as letting the handle go out of scope).
void return_db(Db& db);

// Closes every idle connection and forgets the pool, so the next get_db opens on the current
// database_path(). For tests that move HOME between cases.
void reset_pool();

}  // namespace wrenlet::storage
