// What the background work knows of each saved page, in the page_checks side table keyed by page
// id: whether its text is still to be fetched (and when to try next, after how many tries), and
// what the last link check found (when, the answer, and whether the address is broken). A page
// without a row was never checked and needs nothing. Each function works on the caller's
// connection inside the caller's transaction and never commits. Times are seconds since the epoch.
#pragma once

#include <chrono>
#include <iterator>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"

namespace wrenlet::storage {

// How long a page saved without its text waits before each try to fetch it: the first wait, then
// one after each failed try. After the last, the page stays as it is until fetched by hand.
inline constexpr std::chrono::seconds kFetchRetryWaits[] = {std::chrono::minutes(10), std::chrono::hours(1),
                                                            std::chrono::hours(6), std::chrono::hours(24),
                                                            std::chrono::hours(72)};
inline constexpr int kMaxFetchTries = static_cast<int>(std::size(kFetchRetryWaits));
// The link check asks each address at most once in this time.
inline constexpr std::chrono::seconds kLinkCheckPeriod = std::chrono::hours(24 * 7);
// The least time between two requests of the background work to one host.
inline constexpr std::chrono::seconds kHostPause{10};
// How often the background work looks for due pages when nothing wakes it.
inline constexpr std::chrono::seconds kCheckWake{60};

// The environment variable that replaces every wait above by its value in seconds (a whole number
// from 1 to 3600), so that end-to-end tests see retries and link checks within moments. Only the
// tests set it; an unusable value is ignored.
inline constexpr const char* kTestWaitVariable = "WRENLET_TEST_CHECK_WAIT_SECONDS";

// The waits the background work keeps to: the constants above, or the test's wait for each.
struct BackgroundWaits {
  std::chrono::seconds retry[kMaxFetchTries];
  std::chrono::seconds link_check_period;
  std::chrono::seconds host_pause;
  std::chrono::seconds wake;
};
// Read from the environment once, at the first call.
const BackgroundWaits& background_waits();

// The page_checks table (created by the schema).
inline constexpr const char* kPageChecksTable = R"sql(
CREATE TABLE IF NOT EXISTS page_checks (
    page_id INTEGER PRIMARY KEY,
    needs_fetch INTEGER NOT NULL DEFAULT 0,
    fetch_tries INTEGER NOT NULL DEFAULT 0,
    next_fetch INTEGER NOT NULL DEFAULT 0,
    last_check INTEGER NOT NULL DEFAULT 0,
    last_result TEXT NOT NULL DEFAULT '',
    broken INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_page_checks_fetch ON page_checks(needs_fetch, next_fetch);
CREATE INDEX IF NOT EXISTS idx_page_checks_last ON page_checks(last_check);
)sql";

// One page's row of page_checks.
struct PageCheck {
  bool needs_fetch = false;
  int fetch_tries = 0;
  std::int64_t next_fetch = 0;
  std::int64_t last_check = 0;  // 0: never checked
  std::string last_result;      // what the last check or fetch found, as the copy page says it
  bool broken = false;
};

// A page the background work is to visit.
struct DuePage {
  std::int64_t id = 0;
  std::string url;
};

// The words stored in last_result.
inline constexpr std::string_view kCheckOk = "answered";
inline constexpr std::string_view kCheckNoSuchName = "the address no longer resolves";

// The page's row, or nothing when the page has none.
std::optional<PageCheck> find_page_check(Connection& db, std::int64_t page_id);

// Marks the page as saved without its text: it is fetched in the background from now + wait, with
// a fresh count of tries.
void mark_for_fetch(Connection& db, std::int64_t page_id, std::int64_t now, std::chrono::seconds wait);
// As mark_for_fetch for every page of page_ids that exists. Returns how many were marked.
std::int64_t mark_for_fetch(Connection& db, const std::vector<std::int64_t>& page_ids, std::int64_t now,
                            std::chrono::seconds wait);

// The page's text was fetched at now: nothing is left to fetch and its address answers.
void record_fetched(Connection& db, std::int64_t page_id, std::int64_t now);

// A background try to fetch the page failed at now. gone (the site answered 404 or 410) ends the
// tries and marks the page broken; otherwise the next try waits by background_waits(), and after
// kMaxFetchTries tries there is none. result is what the try found.
void record_fetch_failure(Connection& db, std::int64_t page_id, std::int64_t now, bool gone, std::string_view result);

// At most limit pages whose text is due to be fetched at now, the longest due first.
std::vector<DuePage> due_fetches(Connection& db, std::int64_t now, std::int64_t limit);

// Records a link check of the page at now. broken: the address is gone (true), answers (false),
// or the check tells neither (nothing: a time-out or a server error keeps the mark as it was).
void record_link_check(Connection& db, std::int64_t page_id, std::int64_t now, std::string_view result,
                       std::optional<bool> broken);

// At most limit pages not link-checked since checked_before, those checked longest ago first.
std::vector<DuePage> due_link_checks(Connection& db, std::int64_t checked_before, std::int64_t limit);

// Which of ids are marked broken.
std::set<std::int64_t> broken_among(Connection& db, const std::vector<std::int64_t>& ids);

}  // namespace wrenlet::storage
