// A SQLite connection with the transaction habits the rest of the program relies on: the first
// INSERT, UPDATE, DELETE or REPLACE after a commit opens a transaction that lasts until the
// connection's user commits; reads, PRAGMAs and schema statements open none. Result rows are
// read by column name or position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wrenlet::storage {

// Any failure reported by SQLite, with its message.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

using Blob = std::vector<std::uint8_t>;

// A value bound to a statement parameter or read from a result column.
class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // The value as text: numbers in decimal, NULL as empty text.
  std::string text() const;
  // The value as a whole number: text is read as SQLite would, NULL as 0.
  std::int64_t integer() const;
  double real() const;
  const Blob& blob() const;

  const std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>& raw() const { return v_; }

 private:
  std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob> v_;
};

// One result row. Column names are shared by all rows of one query.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // REQUIRES: the query has a column of that name (throws DatabaseError otherwise).
  const Value& operator[](std::string_view column) const;
  const Value& operator[](std::size_t index) const { return values_.at(index); }
  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *names_; }

  std::string text(std::string_view column) const { return (*this)[column].text(); }
  std::int64_t integer(std::string_view column) const { return (*this)[column].integer(); }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection;

// A prepared statement, for callers that step through large results instead of collecting them.
// Prepared once per connection: a statement whose text was run before on the same connection is
// taken from the connection's cache instead of being prepared again, and goes back to it (reset,
// its parameters cleared) when the Statement ends.
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameters 1..n in order, replacing earlier bindings.
  void bind(std::initializer_list<Value> params);
  void bind(const std::vector<Value>& params);
  // Advances to the next row; false when the statement is done.
  bool step();
  Row row() const;
  void reset();

 private:
  Connection& conn_;
  std::string sql_;  // the text it was prepared from: its key in the connection's cache
  sqlite3_stmt* stmt_ = nullptr;
  bool writes_ = false;   // INSERT, UPDATE, DELETE or REPLACE: opens a transaction if none is open
  bool started_ = false;
  // Column names, shared with the rows and with the next use of the cached statement; read again
  // when the column count changes (a statement prepared again after a schema change).
  mutable std::shared_ptr<const std::vector<std::string>> names_;
};

// Commits made on the calling thread through any Connection, counted from the start of the
// process. A caller may keep what it read from the store while this and the store's version
// (db.h) are unchanged.
std::uint64_t commits_on_this_thread();

class Connection {
 public:
  // Opens (creating) the database file. busy_timeout_ms bounds the wait for another
  // connection's lock; foreign_keys turns on enforcement (and so cascading deletes).
  Connection(const std::filesystem::path& file, int busy_timeout_ms, bool foreign_keys);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement and discards any rows.
  void execute(std::string_view sql, std::initializer_list<Value> params = {});
  void execute(std::string_view sql, const std::vector<Value>& params);
  // Runs a script of several statements without parameters (schema creation).
  void execute_script(std::string_view sql);
  // Runs one statement and collects its rows.
  std::vector<Row> query(std::string_view sql, std::initializer_list<Value> params = {});
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& params);
  // The first row, or nothing.
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Value> params = {});

  // Ends the open transaction, if any.
  void commit();
  void rollback();
  bool in_transaction() const;

  std::int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* handle() const { return db_; }

  // Throws DatabaseError with SQLite's message when rc is an error code.
  void check(int rc, std::string_view what) const;

  // Statements kept prepared on this connection.
  std::size_t cached_statements() const { return cache_.size(); }
  static constexpr std::size_t kStatementCacheSize = 48;

 private:
  friend class Statement;
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt;
    bool writes;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  // Takes the statement prepared from sql out of the cache, if there is one.
  std::optional<CachedStatement> take_statement(std::string_view sql);
  // Resets a statement and keeps it, the least recently used one making room; finalizes it instead
  // when it cannot be reset to a clean state.
  void keep_statement(CachedStatement entry);

  sqlite3* db_ = nullptr;
  std::vector<CachedStatement> cache_;  // most recently used last
};

}  // namespace wrenlet::storage
