// The about page, which presents the instance, and the reindex page, which shows how many pages
// have vectors and recomputes every vector in a background task.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "semantic/embeddings.h"
#include "semantic/vector_index.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "web/dispatch.h"
#include "web/handlers.h"

namespace wrenlet::web {

namespace {

// The background reindex (_reindex_thread): at most one runs. The lock makes the test for a
// running task and the start of a new one a single step. Its progress lives here rather than in
// the settings, where a write after every page would make every page read the settings anew.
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

std::string back_to_search() { return "<p><a href=\"/\">back to search</a></p>"; }

// A page that shows long work reloads itself until the work ends, for a person watching it.
constexpr std::string_view kReloadScript = "<script>setTimeout(function(){location.reload()},2000)</script>";

// A progress bar for current of total pages; before the first page is done (total 0) it shows
// only that something runs.
std::string progress_bar(long long current, long long total) {
  if (total <= 0 || current > total) return "<progress></progress>";
  return "<progress value=\"" + esc(current) + "\" max=\"" + esc(total) + "\">" + esc(current) + "/" + esc(total) +
         "</progress>";
}

// The model's download while it runs, or why the last attempt failed; empty otherwise.
std::string model_fetch_status(bool& running) {
  if (auto d = semantic::model_download_status()) {
    running = true;
    std::string html = "<p class=\"meta\">Downloading the semantic search model: " + esc(d->file) + " (file " +
                       esc(static_cast<long long>(d->index)) + " of " + esc(static_cast<long long>(d->count)) +
                       "), " + esc(d->received) + (d->total >= 0 ? " of " + esc(d->total) : std::string()) +
                       " bytes.</p>";
    html += d->total > 0 ? "<progress value=\"" + esc(d->received) + "\" max=\"" + esc(d->total) + "\"></progress>"
                         : "<progress></progress>";
    return html;
  }
  if (auto failure = semantic::last_model_failure()) {
    return "<p class=\"meta\">The semantic search model could not be downloaded or loaded: " + esc(failure->what) +
           "</p>";
  }
  return "";
}

}  // namespace

ResponseData handle_about() {
  const std::string site_name = storage::get_site_name();
  const std::string dest_hash = storage::get_setting(storage::kDestHash);
  const bool sharing = storage::sharing_enabled();
  std::int64_t pages = 0, tags = 0, subscriptions = 0;
  {
    auto db = storage::get_db();
    pages = db->query_one("SELECT COUNT(*) AS n FROM pages")->integer("n");
    tags = db->query_one("SELECT COUNT(DISTINCT tag_id) AS n FROM page_tags")->integer("n");
    subscriptions = db->query_one("SELECT COUNT(*) AS n FROM subscriptions")->integer("n");
  }

  std::string html =
      "<h1>" + esc(site_name) + "</h1>"
      "<p>A personal search engine, built for the slow web.</p>"
      "<p>Wrenlet is about taking back the internet. No algorithms, no ads, no tracking. Just human-curated "
      "pages shared freely across a mesh network.</p>"
      "<ul><li><b>" + esc(pages) + "</b> page(s) indexed</li>"
      "<li><b>" + esc(tags) + "</b> tag(s)</li>"
      "<li><b>" + esc(subscriptions) + "</b> subscription(s)</li></ul>";
  html += sharing ? "<p>This instance shares its index publicly. Subscribe to join the network.</p>"
                  : "<p>This instance is private.</p>";
  if (!dest_hash.empty()) {
    html += "<h2>subscribe</h2>"
            "<p>To subscribe to this instance, add this destination hash in your Wrenlet:</p>"
            "<pre>" + esc(dest_hash) + "</pre>";
  }
  html +=
      "<h2>what is the slow web?</h2>"
      "<p>The slow web is a movement for intentionality over speed, human curation over algorithmic feeds, "
      "privacy over surveillance, and community over corporations. Every page in this index was saved by a "
      "person because they found it valuable \xe2\x80\x94 not because an algorithm told them to click.</p>"
      "<h2>how it works</h2><ul>"
      "<li>Save pages you find valuable with the bookmarklet or /add</li>"
      "<li>Search your personal index \xe2\x80\x94 queries never leave your machine</li>"
      "<li>Subscribe to friends over Reticulum \xe2\x80\x94 encrypted, decentralized, works without the internet</li>"
      "<li>Tag and organize your collection into curated lists</li></ul>"
      "<p><a href=\"/\">search</a> | <a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a></p>";
  return _respond(html);
}

ResponseData handle_reindex_form() {
  if (!storage::semantic_search_enabled()) {
    return _respond(
        "<h2>semantic search index</h2>"
        "<p>Semantic search is disabled. Enable it in <a href=\"/style\">settings</a> to use embeddings.</p>" +
        back_to_search());
  }
  std::int64_t total = 0, with_vectors = 0;
  {
    auto db = storage::get_db();
    total = db->query_one("SELECT COUNT(*) AS n FROM pages")->integer("n");
    with_vectors =
        db->query_one("SELECT COUNT(DISTINCT page_id) AS n FROM chunks WHERE page_id IS NOT NULL")->integer("n");
  }
  const ReindexTask& task = reindex_task();
  const bool reindexing = task.running;
  std::string status;
  if (reindexing) {
    const auto run_total = static_cast<long long>(task.total), run_done = static_cast<long long>(task.done);
    status = run_total > 0 ? "<p class=\"meta\">Reindex in progress: " + esc(run_done) + "/" + esc(run_total) + "</p>"
                           : "<p class=\"meta\">Reindex running...</p>";
    status += progress_bar(run_done, run_total);
  }
  bool downloading = false;
  status += model_fetch_status(downloading);
  if (reindexing || downloading) status += kReloadScript;
  return _respond("<h2>semantic search index</h2>"
                  "<p>" + esc(with_vectors) + " of " + esc(total) + " pages have embeddings.</p>" +
                  status +
                  "<form method=\"post\" action=\"/reindex\">" + _csrf_field() +
                  "<button type=\"submit\">reindex all pages</button></form>" + back_to_search());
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
