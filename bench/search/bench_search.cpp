// Median latency of the search page beside the bare FTS5 query it starts from, on a collection
// made by bench_search_build, all in one run on one database:
//   bare FTS5     the keyword query alone (bm25 weights 10, 1, 5, 3; LIMIT 100), same MATCH text
//   trusted       the trusted-sites lookup alone (trigram candidates in link order, or the scan
//                 of every link when a word is shorter than three characters)
//   semantic      semantic_search alone (query embedding + nearest neighbours + chunk rows)
//   keyword page  handle_search with semantic_search "0"
//   hybrid page   handle_search with semantic_search "1", use_reranker "0"
//
//   bench_search --home DIR [--reps 21] [--query TEXT ...] [--cells bare,trusted,semantic,kw,hyb]
//                [--cache-mib N] [--mmap-mib N]
//
// --cells picks the measurements (all by default); without semantic and hyb no vector index is
// built, which makes a profile of the keyword side quick to take. --cache-mib and --mmap-mib set
// PRAGMA cache_size and mmap_size on every pooled connection (the program leaves SQLite's
// defaults: a 2 MiB page cache and no memory mapping), to see how much of a latency is reads.
//
// The HOME must hold the collection and the embedding model files (bench_search_build
// --model-files). HF_ENDPOINT is pointed at a closed loopback port.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "acquisition/text.h"
#include "semantic/embeddings.h"
#include "semantic/vector_index.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/unicode_text.h"
#include "web/handlers.h"
#include "web/search_query.h"

namespace {

namespace fs = std::filesystem;
using namespace wrenlet;

const char* const kUsage =
    "usage: bench_search --home DIR [--reps N] [--query TEXT ...] [--cells bare,trusted,semantic,kw,hyb] "
    "[--cache-mib N] [--mmap-mib N]\n";

const char* const kBareFts =
    "SELECT p.id FROM pages_fts JOIN pages p ON p.id = pages_fts.rowid WHERE pages_fts MATCH ? "
    "ORDER BY bm25(pages_fts,10.0,1.0,5.0,3.0) LIMIT 100";

// Milliseconds per call: the median of reps calls after two warm-up calls.
double median_ms(int reps, const std::function<void()>& call) {
  call();
  call();
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The search page's trusted-sites lookup, statement for statement: candidate links from
// links_fts in link order (every link when a word is under three characters), each lower-cased
// label tested for a query word, the source page's title read for each link taken, until 20
// distinct URLs are taken.
std::size_t trusted_lookup(storage::Connection& db, const std::string& q) {
  std::vector<std::string> words = storage::unicode_split(storage::unicode_lower(q));
  if (words.empty()) return 0;
  storage::Statement title_of(db, "SELECT title FROM pages WHERE id = ?");
  std::set<std::string> seen;
  std::vector<std::string> titles;
  auto offer = [&](const storage::Row& row) {
    const auto& label = row["label"];
    std::string url = row.text("url");
    if (label.is_null() || seen.count(url)) return true;
    std::string lowered = storage::unicode_lower(label.text());
    for (const auto& w : words) {
      if (lowered.find(w) != std::string::npos) {
        title_of.bind({row.integer("page_id")});
        if (!title_of.step()) return true;
        titles.push_back(title_of.row().text("title"));
        title_of.reset();
        seen.insert(url);
        break;
      }
    }
    return seen.size() < 20;
  };
  bool indexable = true;
  for (const auto& w : words) indexable = indexable && acquisition::char_count(w) >= 3;
  if (!indexable) {
    storage::Statement scan(db, "SELECT url, label, page_id FROM links ORDER BY id");
    scan.bind({});
    while (scan.step() && offer(scan.row())) {
    }
    return seen.size();
  }
  std::string match;
  for (const auto& w : words) {
    if (!match.empty()) match += " OR ";
    std::string quoted;
    for (char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    match += "\"" + quoted + "\"";
  }
  storage::Statement candidates(db,
                                "SELECT l.url, l.label, l.page_id FROM links_fts JOIN links l ON l.id = links_fts.rowid "
                                "WHERE links_fts MATCH ? ORDER BY links_fts.rowid");
  candidates.bind({match});
  while (candidates.step() && offer(candidates.row())) {
  }
  return seen.size();
}

// The same walk with the candidates' rowids read first and each link (joined with its page) looked
// up by id: the access path the joined statement above replaced, kept for comparison (cell
// trusted_by_id, not in the default set).
std::size_t trusted_lookup_by_id(storage::Connection& db, const std::string& q) {
  std::vector<std::string> words = storage::unicode_split(storage::unicode_lower(q));
  if (words.empty()) return 0;
  bool indexable = true;
  for (const auto& w : words) indexable = indexable && acquisition::char_count(w) >= 3;
  if (!indexable) return trusted_lookup(db, q);
  std::set<std::string> seen;
  std::string match;
  for (const auto& w : words) {
    if (!match.empty()) match += " OR ";
    std::string quoted;
    for (char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    match += "\"" + quoted + "\"";
  }
  storage::Statement candidates(db, "SELECT rowid FROM links_fts WHERE links_fts MATCH ? ORDER BY rowid");
  storage::Statement link(db, "SELECT l.url, l.label, p.title FROM links l JOIN pages p ON p.id = l.page_id WHERE l.id = ?");
  candidates.bind({match});
  while (candidates.step() && seen.size() < 20) {
    link.bind({candidates.row().integer("rowid")});
    if (!link.step()) continue;
    auto row = link.row();
    const auto& label = row["label"];
    std::string url = row.text("url");
    if (label.is_null() || seen.count(url)) continue;
    std::string lowered = storage::unicode_lower(label.text());
    for (const auto& w : words) {
      if (lowered.find(w) != std::string::npos) {
        seen.insert(url);
        break;
      }
    }
  }
  return seen.size();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path home;
  int reps = 21;
  std::vector<std::string> queries;
  std::string cells = ",bare,trusted,semantic,kw,hyb,";
  std::vector<std::string> pragmas;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--home") home = val;
    else if (opt == "--reps") reps = std::stoi(val);
    else if (opt == "--query") queries.push_back(val);
    else if (opt == "--cells") cells = "," + val + ",";
    else if (opt == "--cache-mib") pragmas.push_back("PRAGMA cache_size = -" + std::to_string(std::stoll(val) * 1024));
    else if (opt == "--mmap-mib") pragmas.push_back("PRAGMA mmap_size = " + std::to_string(std::stoll(val) << 20));
    else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (home.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (queries.empty()) {
    // Common words, a rarer pair, a name found on few pages, and words under three characters.
    queries = {"function", "the list of arguments", "string formatting", "asyncio semaphore", "contextvars",
               "os", "re match"};
  }
  setenv("HOME", fs::absolute(home).c_str(), 1);
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  if (!fs::exists(storage::database_path()) || !fs::exists(semantic::MODEL_DIR() / "model.onnx")) {
    std::cerr << "no collection or model under " << home << " (run bench_search_build --model-files first)\n";
    return 1;
  }
  storage::init_db();
  storage::set_setting("use_reranker", "0");
  if (!pragmas.empty()) {
    // The pool hands out its idle connections again: prepare as many as it keeps.
    std::vector<storage::Db> held;
    for (std::size_t i = 0; i < storage::ConnectionPool::kPoolSize; ++i) {
      held.push_back(storage::get_db());
      for (const auto& p : pragmas) held.back()->execute(p);
    }
    for (const auto& p : pragmas) std::printf("%s on every pooled connection\n", p.c_str());
  }

  auto db = storage::get_db();
  const auto pages = db->query_one("SELECT count(*) AS n FROM pages")->integer("n");
  const auto links = db->query_one("SELECT count(*) AS n FROM links")->integer("n");
  auto wanted = [&](const char* cell) { return cells.find("," + std::string(cell) + ",") != std::string::npos; };
  auto t0 = std::chrono::steady_clock::now();
  if (wanted("semantic") || wanted("hyb")) semantic::build_index(&*db);
  double index_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("collection: %lld pages, %lld links, %zu vectors (index built in %.1f s); %d timed calls per cell\n",
              static_cast<long long>(pages), static_cast<long long>(links), semantic::index_stats().count, index_s,
              reps);
  std::printf("%-24s %7s %6s %9s %8s %9s %9s %9s %7s %7s\n", "query (median ms)", "fts", "hits", "bare_fts",
              "trusted", "semantic", "kw_page", "hyb_page", "kw/fts", "hyb/fts");

  std::vector<double> kw_ratios, hyb_ratios;
  for (const auto& q : queries) {
    const std::string match = web::_sanitize_fts_query(q);
    const web::FormFields form{{"q", {q}}};
    std::size_t hits = 0, trusted = 0;
    auto cell = [&](const char* name, const std::function<void()>& call) {
      return wanted(name) ? median_ms(reps, call) : std::nan("");
    };
    double bare = cell("bare", [&] { hits = db->query(kBareFts, {match}).size(); });
    double trust = cell("trusted", [&] { trusted = trusted_lookup(*db, q); });
    double sem = cell("semantic", [&] { semantic::semantic_search(q, 100, &*db); });
    storage::set_setting("semantic_search", "0");
    double kw = cell("kw", [&] { web::handle_search(form); });
    storage::set_setting("semantic_search", "1");
    double hyb = cell("hyb", [&] { web::handle_search(form); });
    kw_ratios.push_back(kw / bare);
    hyb_ratios.push_back(hyb / bare);
    std::printf("%-24s %7zu %6zu %9.3f %8.3f %9.3f %9.3f %9.3f %7.2f %7.2f\n", ("\"" + q + "\"").c_str(), hits,
                trusted, bare, trust, sem, kw, hyb, kw / bare, hyb / bare);
  }
  if (wanted("trusted_by_id")) {
    std::printf("trusted-sites walk with a lookup by id per candidate (median ms):\n");
    for (const auto& q : queries) {
      std::size_t taken = 0;
      double ms = median_ms(reps, [&] { taken = trusted_lookup_by_id(*db, q); });
      std::printf("%-24s %6zu %9.3f\n", ("\"" + q + "\"").c_str(), taken, ms);
    }
  }
  auto geomean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += std::log(x);
    return std::exp(s / static_cast<double>(v.size()));
  };
  std::printf("geometric mean of ratios: keyword page / bare FTS5 %.2f, hybrid page / bare FTS5 %.2f\n",
              geomean(kw_ratios), geomean(hyb_ratios));
  std::printf("(fts = rows of the bare query, hits = trusted links taken)\n");
  return 0;
}
