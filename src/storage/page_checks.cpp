// The page_checks side table: pages waiting for their text, and what link checks found.
#include "storage/page_checks.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace wrenlet::storage {

namespace {

// Makes sure the page has a row, so that the updates below have one to change.
void ensure_row(Connection& db, std::int64_t page_id) {
  // Selecting the id from pages inserts nothing for a page that does not exist, so the foreign key
  // holds and the caller's update simply changes no row. An existing row is left untouched.
  db.execute("INSERT OR IGNORE INTO page_checks (page_id) SELECT id FROM pages WHERE id = ?", {page_id});
}

// sql must take the bound first and the limit second, and name its columns id and url.
std::vector<DuePage> due(Connection& db, std::string_view sql, std::int64_t bound, std::int64_t limit) {
  std::vector<DuePage> pages;
  for (const auto& row : db.query(sql, {bound, limit})) pages.push_back({row.integer("id"), row.text("url")});
  return pages;
}

// The test's wait from the environment, if it holds a usable one.
std::optional<std::chrono::seconds> test_wait() {
  const char* given = std::getenv(kTestWaitVariable);
  if (!given) return std::nullopt;
  long value = 0;
  const char* end = given + std::strlen(given);
  auto [stop, ec] = std::from_chars(given, end, value);
  // The whole text must be the number: "60" is taken, while "60s", "+60", an empty text, 0 and
  // 3601 are ignored.
  if (ec != std::errc() || stop != end || value < 1 || value > 3600) return std::nullopt;
  return std::chrono::seconds(value);
}

}  // namespace

const BackgroundWaits& background_waits() {
  // A local static is initialised once even when several threads call first; later changes of the
  // environment have no effect.
  static const BackgroundWaits waits = [] {
    BackgroundWaits w{{}, kLinkCheckPeriod, kHostPause, kCheckWake};
    for (int i = 0; i < kMaxFetchTries; ++i) w.retry[i] = kFetchRetryWaits[i];
    if (auto wait = test_wait()) {
      for (auto& retry : w.retry) retry = *wait;
      w.link_check_period = w.host_pause = w.wake = *wait;
    }
    return w;
  }();
  return waits;
}

std::optional<PageCheck> find_page_check(Connection& db, std::int64_t page_id) {
  auto row = db.query_one(
      "SELECT needs_fetch, fetch_tries, next_fetch, last_check, last_result, broken FROM page_checks "
      "WHERE page_id = ?",
      {page_id});
  if (!row) return std::nullopt;
  // The values are given by position and must follow the order of the fields in PageCheck.
  return PageCheck{row->integer("needs_fetch") != 0, static_cast<int>(row->integer("fetch_tries")),
                   row->integer("next_fetch"),       row->integer("last_check"),
                   row->text("last_result"),         row->integer("broken") != 0};
}

void mark_for_fetch(Connection& db, std::int64_t page_id, std::int64_t now, std::chrono::seconds wait) {
  ensure_row(db, page_id);
  // Only the fetch columns are reset; the last check and the broken mark stay until a fetch or
  // check records something new.
  db.execute("UPDATE page_checks SET needs_fetch = 1, fetch_tries = 0, next_fetch = ? WHERE page_id = ?",
             {now + static_cast<std::int64_t>(wait.count()), page_id});
}

std::int64_t mark_for_fetch(Connection& db, const std::vector<std::int64_t>& page_ids, std::int64_t now,
                            std::chrono::seconds wait) {
  std::int64_t marked = 0;
  for (std::int64_t id : page_ids) {
    // The single-page form passes over a missing page silently, so existence is tested here to
    // keep the count right.
    if (!db.query_one("SELECT 1 FROM pages WHERE id = ?", {id})) continue;
    mark_for_fetch(db, id, now, wait);
    ++marked;
  }
  return marked;
}

void record_fetched(Connection& db, std::int64_t page_id, std::int64_t now) {
  ensure_row(db, page_id);
  // Setting last_check makes a successful fetch count as a link check too, which moves the page
  // back in due_link_checks.
  db.execute(
      "UPDATE page_checks SET needs_fetch = 0, fetch_tries = 0, next_fetch = 0, last_check = ?, last_result = ?, "
      "broken = 0 WHERE page_id = ?",
      {now, kCheckOk, page_id});
}

void record_fetch_failure(Connection& db, std::int64_t page_id, std::int64_t now, bool gone,
                          std::string_view result) {
  ensure_row(db, page_id);
  auto check = find_page_check(db, page_id);
  if (!check) return;  // the page is gone
  // The first failure makes tries 1 and waits retry[1], one hour by default; the fourth waits
  // retry[4], 72 hours; the fifth reaches kMaxFetchTries and ends the tries. retry[0], the wait
  // before the first try, is not used here.
  const int tries = check->fetch_tries + 1;
  const bool again = !gone && tries < kMaxFetchTries;
  // The index is read only when again holds, which keeps tries below the array's length.
  const std::int64_t next = again ? now + static_cast<std::int64_t>(background_waits().retry[tries].count()) : 0;
  // A failure that is not gone leaves the broken mark as it was, since it does not show that the
  // address is dead.
  db.execute(
      "UPDATE page_checks SET needs_fetch = ?, fetch_tries = ?, next_fetch = ?, last_check = ?, last_result = ?, "
      "broken = CASE WHEN ? THEN 1 ELSE broken END WHERE page_id = ?",
      {again ? 1 : 0, tries, next, now, result, gone ? 1 : 0, page_id});
}

std::vector<DuePage> due_fetches(Connection& db, std::int64_t now, std::int64_t limit) {
  // The join gives the url, and the page id settles the order among pages due at the same second.
  return due(db,
             "SELECT p.id AS id, p.url AS url FROM page_checks c JOIN pages p ON p.id = c.page_id "
             "WHERE c.needs_fetch = 1 AND c.next_fetch <= ? ORDER BY c.next_fetch, p.id LIMIT ?",
             now, limit);
}

void record_link_check(Connection& db, std::int64_t page_id, std::int64_t now, std::string_view result,
                       std::optional<bool> broken) {
  ensure_row(db, page_id);
  // Without a verdict the bound value is NULL, and coalesce then keeps the stored mark; last_check
  // moves on all the same, so the page waits its turn again.
  db.execute(
      "UPDATE page_checks SET last_check = ?, last_result = ?, broken = coalesce(?, broken) WHERE page_id = ?",
      {now, result, broken ? Value(*broken ? 1 : 0) : Value(), page_id});
}

std::vector<DuePage> due_link_checks(Connection& db, std::int64_t checked_before, std::int64_t limit) {
  // The LEFT JOIN keeps pages that have no row; they count as checked at 0 and so come before
  // those with a later check.
  return due(db,
             "SELECT p.id AS id, p.url AS url FROM pages p LEFT JOIN page_checks c ON c.page_id = p.id "
             "WHERE coalesce(c.last_check, 0) < ? ORDER BY coalesce(c.last_check, 0), p.id LIMIT ?",
             checked_before, limit);
}

std::set<std::int64_t> broken_among(Connection& db, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> broken;
  if (ids.empty()) return broken;
  std::string placeholders;
  std::vector<Value> params;
  for (auto id : ids) {
    // Three ids give "?, ?, ?", and params is filled in the same pass so that the two always match
    // in number.
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(static_cast<long long>(id));
  }
  // The placeholders are fixed text, one per id; the ids are bound.
  for (const auto& row : db.query("SELECT page_id FROM page_checks WHERE broken = 1 AND page_id IN (" + placeholders +
                                      ")",
                                  params)) {
    broken.insert(row.integer("page_id"));
  }
  return broken;
}

}  // namespace wrenlet::storage
