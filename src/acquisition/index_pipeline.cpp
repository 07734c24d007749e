#include "acquisition/index_pipeline.h"

#include <ctime>

#include "acquisition/fetcher.h"
#include "acquisition/url.h"
#include "semantic/deferred_embedding.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "text/utf8.h"

namespace wrenlet::acquisition {

namespace {

// A description shorter than this is too thin to stand as a page's summary.
constexpr std::size_t kSummaryMinChars = 21;

}  // namespace

IndexPipeline& index_pipeline() {
  static IndexPipeline pipeline{
      [](const std::string& url) { return fetch_page(url); },
      // Never waits for a model download: a page saved before the model is ready gets its vectors
      // from the background worker once it is.
      [](std::int64_t page_id, std::string_view title, std::string_view body, storage::Connection& db) {
        semantic::store_embeddings_if_ready(page_id, title, body, db);
      },
  };
  return pipeline;
}

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string index_url(std::string_view raw_url, std::string_view note, std::string_view reticulum_dest) {
  const std::string url = clean_url(raw_url);
  // Fetched before a connection is taken: no write lock is held while the site answers.
  FetchedPage page = index_pipeline().fetch(url);
  const std::string summary = text::char_count(page.meta_desc) >= kSummaryMinChars ? page.meta_desc : std::string();

  auto db = storage::get_db();
  db->execute(
      "INSERT INTO pages (url, title, body, note, last_modified, summary, reticulum_dest) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(url) DO UPDATE SET title = excluded.title, body = excluded.body, note = excluded.note, "
      "last_modified = excluded.last_modified, summary = excluded.summary, "
      "reticulum_dest = excluded.reticulum_dest",
      {url, page.title, page.body, note, local_timestamp(), summary, reticulum_dest});
  const std::int64_t page_id = db->query_one("SELECT id FROM pages WHERE url = ?", {url})->integer("id");
  db->execute("DELETE FROM links WHERE page_id = ?", {page_id});
  {
    storage::Statement insert(*db, "INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
    for (const auto& link : page.links) {
      insert.bind({page_id, link.href, link.label});
      while (insert.step()) {
      }
    }
  }
  db->commit();

  // The page is stored; its vectors are a bonus that must never undo that.
  try {
    if (storage::semantic_search_enabled()) index_pipeline().embed(page_id, page.title, page.body, *db);
  } catch (...) {
  }
  return page.title;
}

}  // namespace wrenlet::acquisition
