// The about page, which presents the instance, and the reindex page with the state of the
// semantic index, the background reindex and the model's download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/settings.h"
#include "web/html.h"

namespace wrenlet::web::views {

// What the about page tells of the instance.
struct AboutFacts {
  std::string site_name;
  std::string version;
  std::string dest_hash;      // empty before the mesh node has one
  std::string identity_hash;  // the mesh identity's, which friends add to their friends list
  storage::SharingMode sharing = storage::SharingMode::kOff;
  std::int64_t pages = 0;
  std::int64_t tags = 0;
  std::int64_t subscriptions = 0;
};

Html about_page(const AboutFacts& facts);

// The model file being downloaded: file index of count, received of total bytes (total -1 when
// unknown).
struct ModelDownloadFacts {
  std::string file;
  long long index = 0;
  long long count = 0;
  long long received = 0;
  long long total = -1;
};

// What the reindex page shows while semantic search is on.
struct ReindexFacts {
  std::int64_t pages = 0;
  std::int64_t pages_with_vectors = 0;
  bool reindexing = false;
  // Pages done and pages in all of the running reindex; total is 0 until the first page is done.
  long long run_done = 0;
  long long run_total = 0;
  std::optional<ModelDownloadFacts> download;
  // Why the last attempt to fetch or load the model failed, when no download runs.
  std::optional<std::string> model_failure;
};

Html reindex_page(const ReindexFacts& facts);
// The reindex page while semantic search is off.
Html reindex_disabled_page();

}  // namespace wrenlet::web::views
