#include "semantic/deferred_embedding.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "semantic/bulk_embedding.h"
#include "semantic/vector_index.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "text/thread_annotations.h"

namespace wrenlet::semantic {

namespace {

// The one background worker. The lock guards only running; it is never held while the model
// loads or pages are embedded.
struct Worker {
  Mutex lock;
  std::condition_variable_any idle;  // signalled when running turns false
  bool running GUARDED_BY(lock) = false;
  // Pages were saved without vectors while the worker ran: it runs the catch-up once more.
  bool again GUARDED_BY(lock) = false;
  // Set once a worker has run the catch-up with the model loaded: pages saved before that point
  // have had their chance, and later ones are embedded as they are saved.
  std::atomic<bool> caught_up{false};
};

Worker& worker() {
  static Worker w;
  return w;
}

void run_worker() {
  Worker& w = worker();
  // The catch-up runs the model at background priority (PageBatcher); this thread keeps its own,
  // since it holds locks requests wait for while it writes what the model gave.
  for (;;) {
    try {
      // The setting first: with semantic search off the model is not even downloaded.
      if (storage::semantic_search_enabled() && _get_session_if_due()) {
        embed_pages_without_vectors();
        w.caught_up = true;
      }
    } catch (...) {
      // A failed download or load is recorded by the loader, which keeps the next attempt a retry
      // interval away; the pages wait for it.
    }
    MutexLock guard(w.lock);
    if (!w.again) {
      w.running = false;
      break;
    }
    w.again = false;
  }
  w.idle.notify_all();
}

// Starts the worker unless it runs (see start_model_worker); when it runs and again_if_running,
// has it run the catch-up once more after the current one.
bool start_worker(bool again_if_running) {
  Worker& w = worker();
  MutexLock guard(w.lock);
  if (w.running) {
    if (again_if_running) w.again = true;
    return false;
  }
  if (!embedding_slot().published() && model_failed_recently()) return false;
  w.running = true;
  w.again = false;
  try {
    std::thread(run_worker).detach();
  } catch (...) {
    w.running = false;
    throw;
  }
  return true;
}

}  // namespace

bool start_model_worker() { return start_worker(false); }

void embed_in_background() {
  if (storage::semantic_search_enabled()) start_worker(true);
}

std::shared_ptr<const LoadedModel> model_if_ready() {
  auto model = _session_if_local();
  // A model loaded by the preloader or from files already present still owes the pages saved
  // before it a catch-up.
  if (!model || !worker().caught_up) start_model_worker();
  return model;
}

bool store_embeddings_if_ready(std::int64_t page_id, std::string_view title, std::string_view body,
                               storage::Connection& db) {
  if (!model_if_ready()) return false;
  store_embeddings(page_id, title, body, db);
  return true;
}

std::size_t embed_pages_without_vectors() {
  // Two catch-ups at once would only embed the same pages twice for nothing.
  static std::mutex one_at_a_time;
  std::lock_guard serial(one_at_a_time);
  auto db = storage::get_db();
  std::vector<std::int64_t> ids;
  for (const auto& row : db->query(
           "SELECT id FROM pages p WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = p.id) ORDER BY id")) {
    ids.push_back(row.integer("id"));
  }
  PageBatcher batcher(*db, PageBatcher::Mode::kIfMissing);
  for (std::int64_t id : ids) {
    try {
      // Read again one page at a time: only the waiting group's text is in memory, and a page that
      // got vectors or was deleted since the list was read is skipped.
      auto page = db->query_one(
          "SELECT title, body FROM pages WHERE id = ? AND NOT EXISTS (SELECT 1 FROM chunks WHERE page_id = ?)",
          {id, id});
      if (page) batcher.add(id, page->text("title"), page->text("body"));
    } catch (const std::exception&) {
      db->rollback();
    }
  }
  batcher.flush();
  return batcher.stored();
}

void reset_model_worker_for_tests() {
  Worker& w = worker();
  MutexLock guard(w.lock);
  while (w.running) w.idle.wait(guard);
  w.caught_up = false;
}

}  // namespace wrenlet::semantic
