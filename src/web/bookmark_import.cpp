#include "web/bookmark_import.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "acquisition/fetcher.h"
#include "acquisition/index_pipeline.h"
#include "acquisition/url.h"
#include "storage/db.h"
#include "storage/import_runs.h"
#include "storage/pages.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "text/thread_annotations.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "web/backup_reader.h"
#include "web/export_files.h"

namespace wrenlet::web {

namespace {

using storage::ImportEntry;
using storage::ImportOutcome;
using Clock = std::chrono::steady_clock;

// The one import task: whether it runs, and what the progress page needs besides the work list.
struct BookmarkImportTask {
  Mutex lock;
  bool running GUARDED_BY(lock) = false;
  bool export_file GUARDED_BY(lock) = false;
  bool cancel GUARDED_BY(lock) = false;
  Clock::time_point since GUARDED_BY(lock);  // when this process began fetching the run
  std::size_t done_before GUARDED_BY(lock) = 0;  // entries done when it began
  std::function<void()> wake GUARDED_BY(lock);   // tells the workers of a cancel
};

BookmarkImportTask& task() {
  static BookmarkImportTask t;
  return t;
}

bool cancel_asked() {
  BookmarkImportTask& t = task();
  MutexLock guard(t.lock);
  return t.cancel;
}

bool is_web_address(std::string_view url) { return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://"; }

// Whether the target check refused the address itself. A name that does not resolve is no
// refusal: it is a site that cannot be reached today, and is kept like one.
bool is_refusal(const acquisition::UrlError& e) { return e.kind() != acquisition::UrlFailure::kUnresolvable; }

// The cleaned web address of url, the key entries are merged on; empty when it is none.
std::string merge_key(const std::string& url) {
  try {
    std::string clean = acquisition::clean_url(url);
    return is_web_address(clean) ? clean : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// The host part of a merge key, which fetches to one host are counted under.
std::string host_of(const std::string& key) {
  if (key.empty()) return {};
  try {
    return acquisition::parse_netloc(acquisition::split_url(key).netloc).host;
  } catch (const std::exception&) {
    return {};
  }
}

ImportEntry from_bookmark(const Bookmark& mark, std::int64_t place) {
  ImportEntry e;
  e.place = place;
  e.key = merge_key(mark.url);
  e.label = mark.url;
  e.url = mark.url;
  e.title = mark.title;
  e.note = mark.description;
  e.keep_note = true;
  e.body = mark.description;
  e.summary = std::string(text::first_chars(mark.description, 200));
  e.tags = mark.tags;
  return e;
}

ImportEntry from_export_entry(BackupEntry& entry) {
  ImportEntry e;
  e.place = static_cast<std::int64_t>(entry.place);
  // An address of blanks names nothing a reader could find in the file: the entry's place does.
  const bool named = entry.url.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
  e.label = named && entry.url.size() <= 2048 ? entry.url : "entry " + std::to_string(entry.place);
  e.url = text::unicode_trim(entry.url);
  e.title = std::move(entry.title);
  e.note = text::unicode_trim(entry.note);
  e.summary = std::move(entry.summary);
  e.body = entry.text ? std::move(*entry.text) : e.summary;
  if (e.summary.empty()) e.summary = std::string(text::first_chars(e.body, 200));
  if (timestamp_to_unix(entry.last_modified) >= 0) e.last_modified = std::move(entry.last_modified);
  e.tags = std::move(entry.tags);
  e.refusal = std::move(entry.refusal);
  if (e.refusal.empty() && e.url.empty()) e.refusal = "no address";
  if (e.refusal.empty()) e.key = merge_key(e.url);
  return e;
}

// Stores an entry whose page could not be fetched, as a manual entry would be: its own title,
// text and summary. A page already saved keeps what it has but the note.
std::int64_t save_without_fetching(const std::string& url, const ImportEntry& item, const std::string& note,
                                   std::int64_t new_id, storage::Connection& db) {
  const std::string title = item.title.empty() ? url : item.title;
  const std::string saved = item.last_modified.empty() ? acquisition::local_timestamp() : item.last_modified;
  return storage::save_page(db, {url, title, item.body, note, saved, item.summary, std::nullopt, new_id},
                            storage::OnSaved::kNoteOnly);
}

// Imports one entry; a page new to the library takes the id new_id when it is free.
ImportOutcome import_item(const ImportEntry& item, const acquisition::FetchOptions& options, std::int64_t new_id,
                          std::string& reason) {
  if (!item.refusal.empty()) {
    reason = item.refusal;
    return ImportOutcome::kInvalid;
  }
  std::string url;
  try {
    url = acquisition::clean_url(item.url);
  } catch (const acquisition::UrlError& e) {
    reason = e.what();
    return ImportOutcome::kInvalid;
  }
  if (!is_web_address(url)) {
    reason = "not a web address";
    return ImportOutcome::kInvalid;
  }
  std::string note = item.note;
  if (note.empty() && item.keep_note) {
    auto db = storage::get_db();
    if (auto saved = storage::find_page_note(*db, url)) note = std::move(*saved);
  }
  ImportOutcome result = ImportOutcome::kFetched;
  try {
    // The vectors come from the background embedding, which runs the model on many pages at once.
    acquisition::index_url(url, note, options, new_id, acquisition::Vectors::kLater);
  } catch (const acquisition::UrlError& e) {
    if (is_refusal(e)) {
      reason = e.what();
      return ImportOutcome::kRefused;
    }
    result = ImportOutcome::kSavedWithoutFetching;
  } catch (const std::exception&) {
    result = ImportOutcome::kSavedWithoutFetching;
  }
  try {
    auto db = storage::get_db();
    std::int64_t page_id = 0;
    if (result == ImportOutcome::kSavedWithoutFetching) {
      page_id = save_without_fetching(url, item, note, new_id, *db);
    } else {
      auto found = storage::find_page_id(*db, url);
      if (!found) return result;  // removed from the library while the import ran
      page_id = *found;
      if (!item.last_modified.empty()) storage::set_page_saved_time(*db, page_id, item.last_modified);
    }
    storage::add_page_tags(*db, page_id, item.tags);  // added to the page's own
    storage::_cleanup_orphaned_tags(*db);
    db->commit();
    if (result == ImportOutcome::kSavedWithoutFetching && storage::semantic_search_enabled()) {
      try {
        acquisition::index_pipeline().embed_later();
      } catch (const std::exception& e) {
        std::cout << ("Error generating embeddings: " + std::string(e.what()) + "\n") << std::flush;
      }
    }
  } catch (const std::exception& e) {
    reason = e.what();
    return ImportOutcome::kFailed;
  }
  return result;
}

// The run's pending entries, handed out in file order with at most kFetchesPerHost of one host
// out at once. Entries without a host (no web address) are never held back.
class HostQueues {
 public:
  void add(std::int64_t place, std::string host) {
    auto& queue = queued_[host];
    if (queue.empty() && busy_[host] < limit(host)) ready_.insert({place, host});
    queue.push_back(place);
  }

  // The next entry and its host; nullopt once none is left or stop() was called. Waits while
  // every entry left is of a host already fetched as often as it may be.
  std::optional<std::pair<std::int64_t, std::string>> take() {
    std::unique_lock held(lock_);
    while (true) {
      if (stopped_) return std::nullopt;
      if (!ready_.empty()) {
        std::string host = ready_.begin()->second;
        ready_.erase(ready_.begin());
        auto queue = queued_.find(host);
        const std::int64_t place = queue->second.front();
        queue->second.pop_front();
        ++out_;
        if (++busy_[host] < limit(host) && !queue->second.empty()) ready_.insert({queue->second.front(), host});
        if (queue->second.empty()) queued_.erase(queue);
        return std::make_pair(place, std::move(host));
      }
      if (out_ == 0) return std::nullopt;
      changed_.wait(held);
    }
  }

  // The entry of host taken last is done.
  void done(const std::string& host) {
    {
      std::lock_guard held(lock_);
      --out_;
      auto queue = queued_.find(host);
      if (busy_[host]-- == limit(host) && queue != queued_.end()) ready_.insert({queue->second.front(), host});
    }
    changed_.notify_all();
  }

  void stop() {
    {
      std::lock_guard held(lock_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  static std::size_t limit(const std::string& host) { return host.empty() ? kImportFetches : kFetchesPerHost; }

  std::mutex lock_;  // guards all below
  std::condition_variable changed_;
  std::map<std::string, std::deque<std::int64_t>> queued_;  // per host, in file order; never empty
  std::map<std::string, std::size_t> busy_;                // entries out per host
  std::set<std::pair<std::int64_t, std::string>> ready_;   // hosts that may be fetched, by first place
  std::size_t out_ = 0;
  bool stopped_ = false;
};

// Entries fetched at once: kImportFetches, or WRENLET_IMPORT_FETCHES (1 to 64) where the import
// benchmark sets it to compare with one at a time.
std::size_t fetches_at_once() {
  if (const char* text = std::getenv("WRENLET_IMPORT_FETCHES")) {
    const long n = std::strtol(text, nullptr, 10);
    if (n >= 1 && n <= 64) return static_cast<std::size_t>(n);
  }
  return kImportFetches;
}

// Lets another import start.
void release_task() {
  BookmarkImportTask& t = task();
  MutexLock guard(t.lock);
  t.wake = nullptr;
  t.running = false;
}

// Fetches and saves the run's pending entries, then ends the run as done or cancelled.
void run_work_list(std::int64_t run) {
  HostQueues queues;
  std::size_t done_before = 0;
  std::int64_t first_id = 1;
  {
    auto db = storage::get_db();
    if (auto r = storage::latest_import_run(*db)) first_id = r->first_id;
    for (auto& [place, key] : storage::pending_import_entries(*db, run)) queues.add(place, host_of(key));
    auto counts = storage::import_outcome_counts(*db, run);
    for (std::size_t i = 1; i < counts.size(); ++i) done_before += static_cast<std::size_t>(counts[i]);
  }
  {
    BookmarkImportTask& t = task();
    MutexLock guard(t.lock);
    t.since = Clock::now();
    t.done_before = done_before;
    t.wake = [&queues] { queues.stop(); };
    if (t.cancel) queues.stop();
  }
  // Shared with the lookups still running when the run ends: a name server that never answers
  // keeps them past their fetch.
  auto lookups = std::make_shared<acquisition::LookupMemory>(acquisition::system_resolve, kImportLookupTimeout,
                                                              kImportSlowLookupFailure);
  acquisition::FetchOptions options;
  options.resolver = [lookups](const std::string& host, int port) { return lookups->resolve(host, port); };
  options.lookup_timeout = kImportLookupTimeout;

  auto work = [&] {
    while (auto next = queues.take()) {
      const auto& [place, host] = *next;
      std::string reason;
      ImportOutcome outcome = ImportOutcome::kFailed;
      try {
        std::optional<ImportEntry> entry;
        {
          auto db = storage::get_db();
          entry = storage::import_entry(*db, run, place);
        }
        if (entry) outcome = import_item(*entry, options, first_id + place - 1, reason);
      } catch (const std::exception& e) {
        reason = e.what();
      }
      if (outcome == ImportOutcome::kFailed && reason.empty()) reason = "not saved";
      try {
        auto db = storage::get_db();
        storage::mark_import_entry(*db, run, place, outcome, reason);
        db->commit();
      } catch (const std::exception& e) {
        std::cout << ("Import: could not record an entry's outcome: " + std::string(e.what()) + "\n") << std::flush;
      }
      queues.done(host);
    }
  };
  std::vector<std::thread> workers;
  const std::size_t count = fetches_at_once();
  for (std::size_t i = 0; i < count; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads to be had: those that started do the work
    }
  }
  if (workers.empty()) work();
  for (auto& w : workers) w.join();

  const bool cancelled = cancel_asked();
  try {
    auto db = storage::get_db();
    storage::end_import_run(*db, run, cancelled ? storage::ImportState::kCancelled : storage::ImportState::kDone);
    db->commit();
  } catch (const std::exception& e) {
    std::cout << ("Import: could not end the run: " + std::string(e.what()) + "\n") << std::flush;
  }
  release_task();
}

// Claims the one import task; false while an import runs.
bool claim_task(bool export_file) {
  BookmarkImportTask& t = task();
  MutexLock guard(t.lock);
  if (t.running) return false;
  t.running = true;
  t.cancel = false;
  t.export_file = export_file;
  t.done_before = 0;
  t.since = Clock::now();
  return true;
}

// Fetches the run's work list on a thread of its own; the task is claimed already.
void start_run(std::int64_t run) {
  try {
    std::thread([run] {
      try {
        run_work_list(run);
      } catch (const std::exception& e) {
        // The work list could not be read: the run stays unfinished and resumes at the next start.
        std::cout << ("Import: could not read the work list: " + std::string(e.what()) + "\n") << std::flush;
        release_task();
      }
    }).detach();
  } catch (...) {
    release_task();
    throw;
  }
}

// Claims the task, writes the work list with write (given the writer) and commits it whole,
// then starts fetching it. False while an import runs; throws when the list cannot be written.
template <class Write>
bool start_import(storage::ImportKind kind, Write write) {
  if (!claim_task(kind == storage::ImportKind::kExport)) return false;
  std::int64_t run = 0;
  try {
    auto db = storage::get_db();
    storage::ImportListWriter writer(*db, kind);
    run = writer.finish(write(writer));
    db->commit();
  } catch (...) {
    release_task();
    throw;
  }
  start_run(run);
  return true;
}

}  // namespace

bool start_bookmark_import(const std::vector<Bookmark>& bookmarks) {
  return start_import(storage::ImportKind::kBookmarks, [&](storage::ImportListWriter& writer) {
    std::int64_t place = 0;
    for (const auto& mark : bookmarks) writer.add(from_bookmark(mark, ++place));
    return std::string();
  });
}

bool start_export_import(const std::filesystem::path& file) {
  return start_import(storage::ImportKind::kExport, [&](storage::ImportListWriter& writer) {
    std::ifstream in(file, std::ios::binary);
    BackupReadResult read =
        read_backup(in, BackupLimits{}, [&](BackupEntry& entry) { writer.add(from_export_entry(entry)); });
    // Read once without fault before the import began: only a file changed since can fail here.
    return read.ok ? std::string() : read.error;
  });
}

void resume_import() {
  std::optional<storage::ImportRun> run;
  {
    auto db = storage::get_db();
    run = storage::latest_import_run(*db);
  }
  if (!run || run->state != storage::ImportState::kRunning) return;
  if (claim_task(run->kind == storage::ImportKind::kExport)) start_run(run->id);
}

bool cancel_import() {
  BookmarkImportTask& t = task();
  MutexLock guard(t.lock);
  if (!t.running) return false;
  t.cancel = true;
  if (t.wake) t.wake();
  return true;
}

BookmarkImportStatus bookmark_import_status() {
  BookmarkImportStatus s;
  Clock::time_point since;
  std::size_t done_before = 0;
  {
    BookmarkImportTask& t = task();
    MutexLock guard(t.lock);
    s.running = t.running;
    s.cancelled = t.cancel;
    s.export_file = t.export_file;
    since = t.since;
    done_before = t.done_before;
  }
  auto db = storage::get_db();
  auto run = storage::latest_import_run(*db);
  if (!run) return s;
  s.started = true;
  s.export_file = run->kind == storage::ImportKind::kExport;
  if (!s.running) s.cancelled = run->state == storage::ImportState::kCancelled;
  s.entries = static_cast<std::size_t>(run->entries);
  s.total = static_cast<std::size_t>(run->listed);
  s.duplicates = static_cast<std::size_t>(run->duplicates);
  s.repeated = static_cast<std::size_t>(run->repeated);
  s.only_twice = run->only_twice;
  const auto counts = storage::import_outcome_counts(*db, run->id);
  auto count = [&](ImportOutcome o) { return static_cast<std::size_t>(counts[static_cast<std::size_t>(o)]); };
  s.fetched = count(ImportOutcome::kFetched);
  s.saved_without_fetching = count(ImportOutcome::kSavedWithoutFetching);
  s.refused = count(ImportOutcome::kRefused);
  s.invalid = count(ImportOutcome::kInvalid);
  s.failed = count(ImportOutcome::kFailed);
  s.not_reached = count(ImportOutcome::kNotReached);
  s.done = s.total - count(ImportOutcome::kPending);
  if (s.running && s.done > done_before) {
    const auto spent = Clock::now() - since;
    s.time_left = std::chrono::ceil<std::chrono::seconds>(spent * static_cast<double>(s.total - s.done) /
                                                          static_cast<double>(s.done - done_before));
  }
  if (!run->file_error.empty()) s.not_saved.emplace_back("the file", run->file_error);
  if (!s.running) {
    auto listed = storage::import_not_saved(*db, run->id, kMaxListedNotSaved);
    s.not_saved.insert(s.not_saved.end(), listed.begin(), listed.end());
    s.not_saved_count = static_cast<std::size_t>(storage::count_import_not_saved(*db, run->id)) +
                        (run->file_error.empty() ? 0 : 1);
  }
  return s;
}

}  // namespace wrenlet::web
