/*
 * Runs SQL over SQLite through two cooperating classes. A Statement takes its prepared handle out
 * of its Connection's cache, or prepares a new one, and hands it back when destroyed, so a
 * Statement must not outlive its Connection. Callers bind first and then step; the first step of a
 * writing statement opens a transaction, which stays open until commit or rollback. Rows are
 * copied out of SQLite as they are read, so they remain usable after the statement has moved on.
 * The execute and query methods wrap this sequence, while execute_script bypasses it.
 */
#include "storage/connection.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace wrenlet::storage {

namespace {

// The statement's first keyword, upper-cased, after white space and comments.
std::string leading_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      auto nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word;
}

bool is_write_statement(std::string_view sql) {
  auto kw = leading_keyword(sql);
  return kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE";
}

}  // namespace

std::string Value::text() const {
  struct {
    std::string operator()(std::nullptr_t) const { return {}; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // which fits in 32 characters: 0.5 gives "0.5" and 2.0 gives "2".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, end);
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Blob& b) const { return std::string(b.begin(), b.end()); }
  } visit;
  return std::visit(visit, v_);
}

// Doubles lose their fraction toward zero (-2.7 gives -2), and text is read up to the first
// character that doesn't fit ("12abc" gives 12). Blobs, like NULL, give 0.
std::int64_t Value::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Value::real() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtod(s->c_str(), nullptr);
  return 0.0;
}

const Blob& Value::blob() const {
  // Static, so the reference returned for a value that isn't a blob stays valid after the call.
  static const Blob empty;
  if (auto* b = std::get_if<Blob>(&v_)) return *b;
  return empty;
}

// Names are compared exactly, case included; when two columns share a name, the leftmost wins.
const Value& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return values_[i];
  }
  throw DatabaseError("no such column in result: " + std::string(column), SQLITE_ERROR);
}

namespace {

// Per thread, because SQLite calls the commit hook on the thread that is committing. The hook runs
// before the commit completes, so a commit that then fails is counted too.
thread_local std::uint64_t t_commits = 0;

int count_commit(void*) {
  ++t_commits;
  return 0;  // let the commit go ahead
}

std::shared_ptr<const std::vector<std::string>> column_names_of(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
  return names;
}

}  // namespace

std::uint64_t commits_on_this_thread() { return t_commits; }

Statement::Statement(Connection& conn, std::string_view sql) : conn_(conn), sql_(sql) {
  // The entry leaves the cache while in use, so a second Statement with the same text, opened
  // meanwhile, prepares its own handle instead of disturbing this one's position and bindings.
  if (auto cached = conn.take_statement(sql)) {
    stmt_ = cached->stmt;
    writes_ = cached->writes;
    names_ = std::move(cached->names);
    return;
  }
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  conn.check(rc, "prepare");
  // SQLite reports success but gives no handle when the text holds only white space or comments.
  if (stmt_ == nullptr) throw DatabaseError("empty statement", SQLITE_MISUSE);
  writes_ = is_write_statement(sql);
  names_ = column_names_of(stmt_);
}

Statement::~Statement() {
  try {
    conn_.keep_statement({std::move(sql_), stmt_, writes_, std::move(names_)});
  } catch (...) {
    sqlite3_finalize(stmt_);  // no memory for the cache: the statement is simply not kept
  }
}

std::optional<Connection::CachedStatement> Connection::take_statement(std::string_view sql) {
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->sql == sql) {
      CachedStatement found = std::move(*it);
      // A reverse iterator's base is one element past the one it refers to, hence the extra step.
      // With three entries and a match at index 1, next(it).base() is begin() + 1.
      cache_.erase(std::next(it).base());
      return found;
    }
  }
  return std::nullopt;
}

void Connection::keep_statement(CachedStatement entry) {
  // A statement left mid-way keeps its read transaction open until it is reset.
  sqlite3_reset(entry.stmt);
  sqlite3_clear_bindings(entry.stmt);
  if (sqlite3_stmt_busy(entry.stmt)) {
    sqlite3_finalize(entry.stmt);
    return;
  }
  // Two statements of the same text in use at once (one inside the other's loop): one is kept.
  for (const auto& kept : cache_) {
    if (kept.sql == entry.sql) {
      sqlite3_finalize(entry.stmt);
      return;
    }
  }
  // Reused entries are appended again at the back, so the front is the one unused longest; with 48
  // kept, the next one evicts it.
  if (cache_.size() >= kStatementCacheSize) {
    sqlite3_finalize(cache_.front().stmt);
    cache_.erase(cache_.begin());
  }
  cache_.push_back(std::move(entry));
}

void Statement::bind(std::initializer_list<Value> params) { bind(std::vector<Value>(params)); }

void Statement::bind(const std::vector<Value>& params) {
  // SQLite refuses new bindings on a statement that is part-way through its rows, so the reset
  // comes first. Clearing started_ lets the next step open a transaction again if a commit came in
  // between.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  started_ = false;
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected) {
    throw DatabaseError("statement takes " + std::to_string(expected) + " parameters, " +
                            std::to_string(params.size()) + " given",
                        SQLITE_RANGE);
  }
  int idx = 1;
  for (const auto& p : params) {
    int rc = SQLITE_OK;
    const auto& raw = p.raw();
    if (std::holds_alternative<std::nullptr_t>(raw)) {
      rc = sqlite3_bind_null(stmt_, idx);
    } else if (auto* i = std::get_if<std::int64_t>(&raw)) {
      rc = sqlite3_bind_int64(stmt_, idx, *i);
    } else if (auto* d = std::get_if<double>(&raw)) {
      rc = sqlite3_bind_double(stmt_, idx, *d);
    } else if (auto* s = std::get_if<std::string>(&raw)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so params may be destroyed before the
      // statement is stepped.
      rc = sqlite3_bind_text64(stmt_, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&raw)) {
      rc = sqlite3_bind_blob64(stmt_, idx, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    conn_.check(rc, "bind");
    ++idx;
  }
}

bool Statement::step() {
  if (!started_) {
    started_ = true;
    // Checked once per run, and only when no transaction is open, since SQLite rejects a nested
    // BEGIN. If the write then fails, the transaction can remain open for the caller to roll back.
    if (writes_ && !conn_.in_transaction()) conn_.execute_script("BEGIN");
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_step's own code is generic after v2 preparation; the connection's is precise.
  conn_.check(sqlite3_errcode(conn_.handle()), "step");
  conn_.check(rc, "step");
  return false;
}

Row Statement::row() const {
  std::vector<Value> values;
  int n = sqlite3_column_count(stmt_);
  // A fresh list is assigned rather than the shared one edited, so rows returned earlier keep the
  // names they were built with.
  if (static_cast<std::size_t>(n) != names_->size()) names_ = column_names_of(stmt_);
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL:
        values.emplace_back(nullptr);
        break;
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_BLOB: {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(Blob(p, p + len));
        break;
      }
      default: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        // The length is asked for after the text, because fetching the text may convert it and
        // change its size. Using it also preserves embedded zero bytes.
        int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(len)));
      }
    }
  }
  return Row(names_, std::move(values));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  started_ = false;
}

Connection::Connection(const std::filesystem::path& file, int busy_timeout_ms, bool foreign_keys) {
  int rc = sqlite3_open_v2(file.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    // A failed open can still leave a handle, and the destructor doesn't run when a constructor
    // throws, so it is closed here, after its message has been copied.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError("cannot open database " + file.string() + ": " + msg, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  sqlite3_commit_hook(db_, count_commit, nullptr);
  if (foreign_keys) execute("PRAGMA foreign_keys = ON");
}

Connection::~Connection() {
  // Cached statements are finalized first, because close_v2 keeps the database open until its last
  // statement is gone.
  for (auto& kept : cache_) sqlite3_finalize(kept.stmt);
  if (db_) sqlite3_close_v2(db_);
}

void Connection::check(int rc, std::string_view what) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  std::string msg = sqlite3_errmsg(db_);
  throw DatabaseError(msg.empty() ? std::string(what) + " failed" : msg, rc);
}

void Connection::execute(std::string_view sql, std::initializer_list<Value> params) {
  execute(sql, std::vector<Value>(params));
}

void Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  Statement st(*this, sql);
  st.bind(params);
  // Stepping to the end matters even though rows are discarded: a statement left mid-way has not
  // finished its work.
  while (st.step()) {
  }
}

void Connection::execute_script(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view doesn't promise. It stops at the
  // first failing statement, and the effects of earlier ones are not undone here.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DatabaseError(msg, rc);
  }
}

std::vector<Row> Connection::query(std::string_view sql, std::initializer_list<Value> params) {
  return query(sql, std::vector<Value>(params));
}

std::vector<Row> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  Statement st(*this, sql);
  st.bind(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, std::initializer_list<Value> params) {
  Statement st(*this, sql);
  st.bind(params);
  if (st.step()) return st.row();
  return std::nullopt;
}

// Asks SQLite instead of keeping a flag, because some errors make SQLite roll back by itself. That
// also makes commit and rollback harmless when nothing is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::commit() {
  if (in_transaction()) execute_script("COMMIT");
}

void Connection::rollback() {
  if (in_transaction()) execute_script("ROLLBACK");
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Reads leave this figure unchanged, so it still describes the last INSERT, UPDATE or DELETE; rows
// removed by cascading deletes are not counted.
int Connection::changes() const { return sqlite3_changes(db_); }

}  // namespace wrenlet::storage
