// The about page, which presents the instance, and the reindex page, which shows how many pages
// have vectors and recomputes every vector in a background task.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "peers/subscriptions.h"
#include "semantic/bulk_embedding.h"
#include "semantic/embeddings.h"
#include "semantic/vector_index.h"
#include "storage/db.h"
#include "storage/page_queries.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "web/dispatch.h"
#include "web/handlers.h"
#include "web/views/about.h"

namespace wrenlet::web {

namespace {

// The background reindex (run_reindex on a detached thread): at most one runs. The lock makes the
// test for a running task and the start of a new one a single step. Its progress lives here rather
// than in the settings, where a write after every page would make every page read the settings anew.
struct ReindexTask {
  std::mutex lock;
  std::atomic<bool> running{false};
  // Pages done and pages in all, for the page; total is 0 until the first page is done.
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> total{0};
};

ReindexTask& reindex_task() {
  static ReindexTask task;
  return task;
}

void run_reindex() {
  ReindexTask& task = reindex_task();
  // The page keeps answering while the run takes every core the requests leave idle: the model
  // and the graph's build run on threads of background priority. This thread keeps its own, since
  // it holds the write lock and the live index's lock, which requests wait for, between runs.
  try {
    auto db = storage::get_db();
    semantic::reindex_all(&*db, [&task](std::size_t current, std::size_t total) {
      task.total = total;
      task.done = current;
    });
  } catch (...) {
    // A failed run shows no message: the page shows the counts as they stand.
  }
  task.total = 0;
  task.done = 0;
  task.running = false;
}

// The model's download while it runs, or why the last attempt failed.
void gather_model_fetch(views::ReindexFacts& facts) {
  if (auto d = semantic::model_download_status()) {
    facts.download = views::ModelDownloadFacts{d->file, static_cast<long long>(d->index),
                                               static_cast<long long>(d->count), d->received, d->total};
  } else if (auto failure = semantic::last_model_failure()) {
    facts.model_failure = failure->what;
  }
}

}  // namespace

ResponseData handle_about() {
  views::AboutFacts facts;
  facts.site_name = storage::get_site_name();
  facts.version = program_version();
  facts.dest_hash = storage::get_setting(storage::kDestHash);
  facts.identity_hash = storage::get_setting(storage::kIdentityHash);
  facts.sharing = storage::sharing_mode();
  {
    auto db = storage::get_db();
    facts.pages = storage::count_pages(*db);
    facts.tags = storage::count_tags_in_use(*db);
  }
  facts.subscriptions = peers::count_subscriptions();
  return _respond(views::about_page(facts), "about");
}

ResponseData handle_reindex_form() {
  if (!storage::semantic_search_enabled()) return _respond(views::reindex_disabled_page(), "reindex");
  views::ReindexFacts facts;
  {
    auto db = storage::get_db();
    facts.pages = storage::count_pages(*db);
    facts.pages_with_vectors = storage::count_pages_with_vectors(*db);
  }
  const ReindexTask& task = reindex_task();
  facts.reindexing = task.running;
  if (facts.reindexing) {
    facts.run_total = static_cast<long long>(task.total);
    facts.run_done = static_cast<long long>(task.done);
  }
  gather_model_fetch(facts);
  return _respond(views::reindex_page(facts), "reindex");
}

ResponseData handle_reindex_submit(const FormFields&) {
  // A run would fetch the model, which nothing does before the owner switches semantic search on.
  if (!storage::semantic_search_enabled()) return handle_reindex_form();
  ReindexTask& task = reindex_task();
  {
    std::lock_guard guard(task.lock);
    if (!task.running) {
      task.running = true;
      try {
        // Detached: the task never keeps the process alive, and the process has no shutdown.
        std::thread(run_reindex).detach();
      } catch (...) {
        task.running = false;
        throw;
      }
      return _redirect("/reindex");
    }
  }
  return handle_reindex_form();
}

}  // namespace wrenlet::web
