#include "web/bookmark_import.h"

#include <fstream>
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
#include "text/unicode.h"
#include "text/utf8.h"
#include "web/backup_reader.h"
#include "web/export_files.h"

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

// One entry of either file as the import saves it.
struct ImportItem {
  std::string url;  // as the file gives it
  std::string title;
  std::string note;
  bool keep_note = false;  // an empty note leaves the note of a page already saved as it is
  std::string body;        // the text stored when the page cannot be fetched
  std::string summary;
  std::string last_modified;  // kept on the saved page; empty: now
  std::vector<std::string> tags;
  std::string refusal;  // the file's entry is unusable, and why
};

ImportItem from_bookmark(const Bookmark& mark) {
  return {mark.url, mark.title, mark.description, true, mark.description,
          std::string(text::first_chars(mark.description, 200)), "", mark.tags, ""};
}

ImportItem from_export_entry(BackupEntry& entry) {
  ImportItem item;
  item.url = text::unicode_trim(entry.url);
  item.title = std::move(entry.title);
  item.note = text::unicode_trim(entry.note);
  item.summary = std::move(entry.summary);
  item.body = entry.text ? std::move(*entry.text) : item.summary;
  if (item.summary.empty()) item.summary = std::string(text::first_chars(item.body, 200));
  if (timestamp_to_unix(entry.last_modified) >= 0) item.last_modified = std::move(entry.last_modified);
  item.tags = std::move(entry.tags);
  item.refusal = std::move(entry.refusal);
  if (item.refusal.empty() && item.url.empty()) item.refusal = "no address";
  return item;
}

// Stores an entry whose page could not be fetched, as a manual entry would be: its own title,
// text and summary. A page already saved keeps what it has but the note.
std::int64_t save_without_fetching(const std::string& url, const ImportItem& item, const std::string& note,
                                   storage::Connection& db) {
  const std::string title = item.title.empty() ? url : item.title;
  const std::string saved = item.last_modified.empty() ? acquisition::local_timestamp() : item.last_modified;
  return storage::save_page(db, {url, title, item.body, note, saved, item.summary, std::nullopt},
                            storage::OnSaved::kNoteOnly);
}

Result import_item(const ImportItem& item, std::string& reason) {
  if (!item.refusal.empty()) {
    reason = item.refusal;
    return Result::kInvalid;
  }
  std::string url;
  try {
    url = acquisition::clean_url(item.url);
  } catch (const acquisition::UrlError& e) {
    reason = e.what();
    return Result::kInvalid;
  }
  if (!is_web_address(url)) {
    reason = "not a web address";
    return Result::kInvalid;
  }
  std::string note = item.note;
  if (note.empty() && item.keep_note) {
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
      page_id = save_without_fetching(url, item, note, *db);
    } else {
      auto found = storage::find_page_id(*db, url);
      if (!found) return result;  // removed from the library while the import ran
      page_id = *found;
      if (!item.last_modified.empty()) storage::set_page_saved_time(*db, page_id, item.last_modified);
    }
    storage::add_page_tags(*db, page_id, item.tags);  // added to the page's own
    storage::_cleanup_orphaned_tags(*db);
    db->commit();
    if (result == Result::kSavedWithoutFetching && storage::semantic_search_enabled()) {
      try {
        semantic::store_embeddings_if_ready(page_id, item.title, item.body, *db);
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

// Imports one entry and counts it; label names it in the list of entries not saved.
void import_and_count(const ImportItem& item, const std::string& label) {
  std::string reason;
  Result result = Result::kFailed;
  try {
    result = import_item(item, reason);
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
  if (!reason.empty()) s.not_saved.emplace_back(label, reason);
}

void finish_import() {
  BookmarkImportTask& t = task();
  MutexLock guard(t.lock);
  t.status.running = false;
}

void run_bookmark_import(std::vector<Bookmark> bookmarks) {
  for (const auto& mark : bookmarks) import_and_count(from_bookmark(mark), mark.url);
  finish_import();
}

void run_export_import(std::filesystem::path file) {
  {
    std::ifstream in(file, std::ios::binary);
    BackupReadResult read = read_backup(in, BackupLimits{}, [](BackupEntry& entry) {
      // An address of blanks names nothing a reader could find in the file: the entry's place does.
      const bool named = entry.url.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
      const std::string label =
          named && entry.url.size() <= 2048 ? entry.url : "entry " + std::to_string(entry.place);
      import_and_count(from_export_entry(entry), label);
    });
    if (!read.ok) {
      // Read once without fault before the import began: only a file changed since can fail here.
      BookmarkImportTask& t = task();
      MutexLock guard(t.lock);
      t.status.not_saved.emplace_back("the file", read.error);
    }
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  finish_import();
}

// Starts body on the import thread with a fresh status of total entries; false while one runs.
template <class Body>
bool start_import(std::size_t total, bool export_file, Body body) {
  BookmarkImportTask& t = task();
  {
    MutexLock guard(t.lock);
    if (t.status.running) return false;
    t.status = BookmarkImportStatus{};
    t.status.started = true;
    t.status.running = true;
    t.status.export_file = export_file;
    t.status.total = total;
  }
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    MutexLock guard(t.lock);
    t.status.running = false;
    throw;
  }
  return true;
}

}  // namespace

bool start_bookmark_import(std::vector<Bookmark> bookmarks) {
  const std::size_t total = bookmarks.size();
  return start_import(total, false, [bookmarks = std::move(bookmarks)]() mutable {
    run_bookmark_import(std::move(bookmarks));
  });
}

bool start_export_import(std::filesystem::path file, std::size_t total) {
  return start_import(total, true, [file = std::move(file)] { run_export_import(file); });
}

BookmarkImportStatus bookmark_import_status() {
  BookmarkImportTask& t = task();
  MutexLock guard(t.lock);
  return t.status;
}

}  // namespace wrenlet::web
