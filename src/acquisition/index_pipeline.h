// The index pipeline: the one way an address becomes a stored page. Normalise, fetch without
// holding a connection, write the page and its links in one transaction, then hand the page to
// the semantic index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/extraction.h"
#include "acquisition/fetcher.h"
#include "storage/connection.h"

namespace wrenlet::acquisition {

// What the pipeline calls out to; the program's defaults are fetch_page, store_embeddings (once
// the model is ready) and embed_in_background. Tests replace them to reach a local site or to
// watch or fail the embedding step.
struct IndexPipeline {
  std::function<FetchedPage(const std::string& url, const FetchOptions& options)> fetch;
  std::function<void(std::int64_t page_id, std::string_view title, std::string_view body, storage::Connection& db)>
      embed;
  // Hands pages saved without vectors to the background embedding.
  std::function<void()> embed_later;
};

// When a page stored by the pipeline gets its vectors (with semantic search on).
enum class Vectors {
  kNow,    // on the calling thread, right after the page is committed (once the model is ready)
  kLater,  // from the background embedding, in groups across pages: for paths that store many
};

// The process-wide pipeline. REQUIRES: replaced only before requests are served (tests).
IndexPipeline& index_pipeline();

// The current local time as "%Y-%m-%dT%H:%M:%S", the form of every timestamp the program writes.
std::string local_timestamp();

// Fetches url and stores it as a page (upsert on the normalised address, keeping its id and its
// tags; links replaced as a whole), commits, then computes its vectors when semantic search is on
// (failures there are ignored). Returns the page's title. Throws UrlError or the fetch failure
// before anything is written, and database failures with nothing of this call committed.
std::string index_url(std::string_view url, std::string_view note = "", std::string_view reticulum_dest = "");
// As index_url, fetching with options (the import's own name lookups); a new page takes the id
// new_id when it is free (storage::PageRecord), and its vectors come as vectors says.
std::string index_url(std::string_view url, std::string_view note, const FetchOptions& options,
                      std::optional<std::int64_t> new_id, Vectors vectors = Vectors::kNow);

// Fetches the address of the page saved as page_id again and stores what it gives now as index_url
// does, keeping the page's note, tags and mesh destination. Returns the page's new title, or
// nothing when no page has that id; throws as index_url does.
std::optional<std::string> fetch_again(std::int64_t page_id);

}  // namespace wrenlet::acquisition
