// Embedding many pages at once, for the background paths (the reindex and the catch-up of pages
// saved without vectors, which also embeds what imports save): the chunks of a group of pages go
// to the model together, so its batches are full and of like length across pages, and the group's
// rows are written in one transaction. The model runs at background priority, so the interface
// keeps its share of the cores; the writes, which hold locks requests wait for, run at the
// caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/embeddings.h"
#include "storage/connection.h"

namespace wrenlet::semantic {

// Chunks gathered from a group of pages before the model runs on them: enough for a full batch
// on every core, few enough that one group's text and vectors stay small.
inline constexpr std::size_t BULK_CHUNKS = 256;

// Moves the calling thread, and the threads it starts afterwards, to the idle scheduling class
// (or, where that is refused, to the lowest nice level). For threads that only do background work.
void lower_thread_priority();

// Gathers pages until BULK_CHUNKS chunks wait, then embeds them in one call (ModelThreads::
// kBackground) and writes every page's rows in one transaction on db, commits, and adds the new
// vectors to the live index.
// REQUIRES: nothing of the caller's pending on db.
class PageBatcher {
 public:
  enum class Mode {
    // In place of the page's earlier rows (the reindex). A failure rolls the group back and
    // propagates; groups written before keep their rows.
    kReplace,
    // Only while the page has no rows and still the title and body it was read with (the
    // catch-up; store_embeddings_if_missing). A group that fails is retried a page at a time, and
    // a page that fails then is passed over.
    kIfMissing,
  };
  // Called after each written group with how many pages it handled, those without chunks and
  // those passed over included.
  using Progress = std::function<void(std::size_t pages)>;

  PageBatcher(storage::Connection& db, Mode mode, Progress progress = {});
  PageBatcher(const PageBatcher&) = delete;
  PageBatcher& operator=(const PageBatcher&) = delete;

  // Adds a page to the group, writing the group once it holds BULK_CHUNKS chunks.
  void add(std::int64_t page_id, std::string title, std::string body);
  // Writes what the group holds.
  void flush();
  // Pages that got vectors so far.
  std::size_t stored() const { return stored_; }

 private:
  struct Page {
    std::int64_t id;
    std::string title, body;
    std::vector<std::string> chunks;
  };
  void write_group();
  void write_pages_one_by_one();

  storage::Connection& db_;
  Mode mode_;
  Progress progress_;
  std::vector<Page> pages_;
  std::size_t chunks_ = 0;
  std::size_t stored_ = 0;
};

// A remote page's single text ("title: note").
struct RemoteText {
  std::int64_t remote_page_id;
  std::string text;
};
// The text a remote page is embedded as: its title, then ": " and its note when it has one.
std::string remote_page_text(std::string_view title, std::string_view note);
// store_remote_embeddings for many remote pages: embedded BULK_CHUNKS at a time, the model run as
// threads says, each group written in one transaction. Blank texts store nothing. Failures
// propagate.
void store_remote_embeddings_bulk(const std::vector<RemoteText>& remotes, storage::Connection& db,
                                  ModelThreads threads = ModelThreads::kCallers);

}  // namespace wrenlet::semantic
