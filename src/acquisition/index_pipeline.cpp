#include "acquisition/index_pipeline.h"

#include <ctime>

#include "acquisition/fetcher.h"
#include "acquisition/url.h"
#include "semantic/chunk_rows.h"
#include "semantic/deferred_embedding.h"
#include "storage/db.h"
#include "storage/page_checks.h"
#include "storage/page_queries.h"
#include "storage/pages.h"
#include "storage/settings.h"
#include "text/utf8.h"

namespace wrenlet::acquisition {

namespace {

// A description shorter than this is too thin to stand as a page's summary.
constexpr std::size_t kSummaryMinChars = 21;

}  // namespace

IndexPipeline& index_pipeline() {
  static IndexPipeline pipeline{
      [](const std::string& url, const FetchOptions& options) { return fetch_page(url, options); },
      // Never waits for a model download: a page saved before the model is ready gets its vectors
      // from the background worker once it is.
      [](std::int64_t page_id, std::string_view title, std::string_view body, storage::Connection& db) {
        semantic::store_embeddings_if_ready(page_id, title, body, db);
      },
      [] { semantic::embed_in_background(); },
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

namespace {

// Stores page, fetched from url, as the page saved under url (see index_url), and returns its title.
std::string store_fetched(const std::string& url, const FetchedPage& page, std::string_view note,
                          std::optional<std::string_view> reticulum_dest, std::optional<std::int64_t> new_id,
                          Vectors vectors) {
  const std::string summary = text::char_count(page.meta_desc) >= kSummaryMinChars ? page.meta_desc : std::string();
  std::vector<storage::LinkRow> links;
  links.reserve(page.links.size());
  for (const auto& link : page.links) links.push_back({link.href, link.label});
  auto db = storage::get_db();
  std::optional<storage::Row> before;
  if (vectors == Vectors::kLater) before = db->query_one("SELECT title, body FROM pages WHERE url = ?", {url});
  const std::int64_t page_id = storage::save_page(
      *db, {url, page.title, page.body, note, local_timestamp(), summary, reticulum_dest, new_id});
  // Vectors of the page's earlier text go with it, so that the background embedding counts the
  // page among those without vectors; unchanged text keeps its vectors.
  if (before && (before->text("title") != page.title || before->text("body") != page.body)) {
    semantic::delete_page_chunks(*db, page_id);
  }
  storage::replace_page_links(*db, page_id, links);
  storage::record_fetched(*db, page_id, std::time(nullptr));
  db->commit();

  // The page is stored; its vectors are a bonus that must never undo that.
  try {
    if (storage::semantic_search_enabled()) {
      if (vectors == Vectors::kLater) index_pipeline().embed_later();
      else index_pipeline().embed(page_id, page.title, page.body, *db);
    }
  } catch (...) {
  }
  return page.title;
}

std::string fetch_and_store(std::string_view raw_url, std::string_view note, std::string_view reticulum_dest,
                            const FetchOptions& options, std::optional<std::int64_t> new_id, Vectors vectors) {
  const std::string url = clean_url(raw_url);
  // Fetched before a connection is taken: no write lock is held while the site answers.
  FetchedPage page = index_pipeline().fetch(url, options);
  return store_fetched(url, page, note, reticulum_dest, new_id, vectors);
}

}  // namespace

std::string index_url(std::string_view url, std::string_view note, std::string_view reticulum_dest) {
  return fetch_and_store(url, note, reticulum_dest, FetchOptions{}, std::nullopt, Vectors::kNow);
}

std::string index_url(std::string_view url, std::string_view note, const FetchOptions& options,
                      std::optional<std::int64_t> new_id, Vectors vectors) {
  return fetch_and_store(url, note, "", options, new_id, vectors);
}

std::optional<std::string> fetch_again(std::int64_t page_id) {
  std::optional<storage::StoredPage> saved;
  {
    auto db = storage::get_db();
    saved = storage::find_page(*db, page_id);
  }
  if (!saved) return std::nullopt;
  FetchedPage page = index_pipeline().fetch(saved->url, FetchOptions{});
  // The note read above is the one kept; an edit in the moments of the fetch may be lost to it,
  // as with any two saves of one page at once.
  return store_fetched(saved->url, page, saved->note, std::nullopt, std::nullopt, Vectors::kNow);
}

}  // namespace wrenlet::acquisition
