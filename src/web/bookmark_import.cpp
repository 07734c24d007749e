#include "web/bookmark_import.h"

#include <iostream>
#include <mutex>
#include <thread>

#include "acquisition/index_pipeline.h"
#include "acquisition/url.h"
#include "semantic/deferred_embedding.h"
#include "storage/db.h"
#include "storage/pages.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "text/thread_annotations.h"
#include "text/utf8.h"

namespace wrenlet::web {

namespace {

// The one import task and the progress the import page reads; the lock guards status only.
struct BookmarkImportTask {
  Mutex lock;
  BookmarkImportStatus status GUARDED_BY(lock);
};

BookmarkImportTask& task() {
  static BookmarkImportTask t;
  return t;
}

enum class Result { kFetched, kSavedWithoutFetching, kRefused, kInvalid, kFailed };

bool is_web_address(std::string_view url) { return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://"; }

// Whether the target check refused the address itself. A name that does not resolve is no
// refusal: it is a site that cannot be reached today, and is kept like one.
bool is_refusal(const acquisition::UrlError& e) { return e.kind() != acquisition::UrlFailure::kUnresolvable; }

// Stores a bookmark whose page could not be fetched, as a manual entry would be: its own title,
// the description as text and summary. A page already saved keeps what it has but the note.
std::int64_t save_without_fetching(const std::string& url, const Bookmark& mark, const std::string& note,
                                   storage::Connection& db) {
  const std::string title = mark.title.empty() ? url : mark.title;
  const std::string summary(text::first_chars(mark.description, 200));
  return storage::save_page(
      db, {url, title, mark.description, note, acquisition::local_timestamp(), summary, std::nullopt},
      storage::OnSaved::kNoteOnly);
}

Result import_one(const Bookmark& mark, std::string& reason) {
  std::string url;
  try {
    url = acquisition::clean_url(mark.url);
  } catch (const acquisition::UrlError& e) {
    reason = e.what();
    return Result::kInvalid;
  }
  if (!is_web_address(url)) {
    reason = "not a web address";
    return Result::kInvalid;
  }
  // A bookmark without a description leaves the note of a page already saved as it is.
  std::string note = mark.description;
  if (note.empty()) {
    auto db = storage::get_db();
    if (auto saved = storage::find_page_note(*db, url)) note = std::move(*saved);
  }
  Result result = Result::kFetched;
  try {
    acquisition::index_url(url, note);
  } catch (const acquisition::UrlError& e) {
    if (is_refusal(e)) {
      reason = e.what();
      return Result::kRefused;
    }
    result = Result::kSavedWithoutFetching;
  } catch (const std::exception&) {
    result = Result::kSavedWithoutFetching;
  }
  try {
    auto db = storage::get_db();
    std::int64_t page_id = 0;
    if (result == Result::kSavedWithoutFetching) {
      page_id = save_without_fetching(url, mark, note, *db);
    } else {
      auto found = storage::find_page_id(*db, url);
      if (!found) return result;  // removed from the library while the import ran
      page_id = *found;
    }
    storage::add_page_tags(*db, page_id, mark.tags);  // added to the page's own
    storage::_cleanup_orphaned_tags(*db);
    db->commit();
    if (result == Result::kSavedWithoutFetching && storage::semantic_search_enabled()) {
      try {
        semantic::store_embeddings_if_ready(page_id, mark.title, mark.description, *db);
        db->commit();
      } catch (const std::exception& e) {
        std::cout << ("Error generating embeddings: " + std::string(e.what()) + "\n") << std::flush;
      }
    }
  } catch (const std::exception& e) {
    reason = e.what();
    return Result::kFailed;
  }
  return result;
}

void run_import(std::vector<Bookmark> bookmarks) {
  for (const auto& mark : bookmarks) {
    std::string reason;
    Result result = Result::kFailed;
    try {
      result = import_one(mark, reason);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    BookmarkImportTask& t = task();
    MutexLock guard(t.lock);
    auto& s = t.status;
    ++s.done;
    switch (result) {
      case Result::kFetched: ++s.fetched; break;
      case Result::kSavedWithoutFetching: ++s.saved_without_fetching; break;
      case Result::kRefused: ++s.refused; break;
      case Result::kInvalid: ++s.invalid; break;
      case Result::kFailed: break;
    }
    if (!reason.empty()) s.not_saved.emplace_back(mark.url, reason);
  }
  BookmarkImportTask& t = task();
  MutexLock guard(t.lock);
  t.status.running = false;
}

}  // namespace

bool start_bookmark_import(std::vector<Bookmark> bookmarks) {
  BookmarkImportTask& t = task();
  {
    MutexLock guard(t.lock);
    if (t.status.running) return false;
    t.status = BookmarkImportStatus{};
    t.status.started = true;
    t.status.running = true;
    t.status.total = bookmarks.size();
  }
  try {
    std::thread(run_import, std::move(bookmarks)).detach();
  } catch (...) {
    MutexLock guard(t.lock);
    t.status.running = false;
    throw;
  }
  return true;
}

BookmarkImportStatus bookmark_import_status() {
  BookmarkImportTask& t = task();
  MutexLock guard(t.lock);
  return t.status;
}

}  // namespace wrenlet::web
