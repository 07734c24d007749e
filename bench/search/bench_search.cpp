// Median latency of the search page beside the bare FTS5 query it starts from, on a collection
// made by bench_search_build, all in one run on one database:
//   bare FTS5     the keyword query alone (bm25 weights 10, 1, 5, 3; LIMIT 100), same MATCH text
//   trusted       the trusted-sites lookup alone (trigram candidates in link order, or the scan
//                 of every link when a word is shorter than three characters)
//   semantic      semantic_search alone (query embedding + nearest neighbours + chunk rows)
//   keyword page  handle_search with semantic_search "0"
//   hybrid page   handle_search with semantic_search "1", use_reranker "0"
//   excerpt       the excerpts of the first ten pages of the bare query's ranking (one page of
//                 results), which the keyword page includes; allowed 1 ms
//   http          GET /?q=... of the keyword page from the program running on the same store at
//                 127.0.0.1:PORT (--http PORT), a new connection per request as a browser's first
//                 visit makes, read to the end; timed in turns with the bare query
//
//   bench_search --home DIR [--reps 21] [--query TEXT ...] [--cells bare,trusted,semantic,kw,hyb,excerpt]
//                [--cache-mib N] [--mmap-mib N] [--http PORT]
//
// http_search.py starts the program in the benchmarks' sandbox on the collection and runs this
// with --http.
//
// --cells picks the measurements (all by default); without semantic and hyb no vector index is
// built, which makes a profile of the keyword side quick to take. --cache-mib and --mmap-mib set
// PRAGMA cache_size and mmap_size on every pooled connection (the program leaves SQLite's
// defaults: a 2 MiB page cache and no memory mapping), to see how much of a latency is reads.
//
// The HOME must hold the collection and the embedding model files (bench_search_build
// --model-files). HF_ENDPOINT is pointed at a closed loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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


#include "search/excerpt.h"
#include "search/fts_query.h"
#include "search/trusted_sites.h"
#include "semantic/embeddings.h"
#include "semantic/vector_index.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "text/unicode.h"
#include "web/handlers.h"

namespace {

namespace fs = std::filesystem;
using namespace wrenlet;

const char* const kUsage =
    "usage: bench_search --home DIR [--reps N] [--query TEXT ...] [--cells bare,trusted,semantic,kw,hyb,excerpt] "
    "[--cache-mib N] [--mmap-mib N] [--http PORT]\n";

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

// The bare query and the keyword page timed in turns, call by call, so that a change in the
// machine's load falls on both: their medians and the median of the pairwise differences.
struct Paired {
  double first, second, difference;
};
Paired paired_median_ms(int reps, const std::function<void()>& first, const std::function<void()>& second) {
  first();
  second();
  std::vector<double> a, b, d;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    first();
    auto t1 = std::chrono::steady_clock::now();
    second();
    auto t2 = std::chrono::steady_clock::now();
    a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    d.push_back(b.back() - a.back());
  }
  for (auto* v : {&a, &b, &d}) std::sort(v->begin(), v->end());
  return {a[a.size() / 2], b[b.size() / 2], d[d.size() / 2]};
}

// s with every byte but unreserved ones percent-encoded, for a query string.
std::string url_encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// GET path from 127.0.0.1:port on a connection of its own, read until the server closes it; the
// status line's code (0 when the connection failed).
int http_get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      std::string head;
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        if (head.size() < 16) head.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 16)));
      }
      if (head.size() >= 12) status = std::atoi(head.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path home;
  int reps = 21;
  std::vector<std::string> queries;
  std::string cells = ",bare,trusted,semantic,kw,hyb,excerpt,";
  std::vector<std::string> pragmas;
  int http_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--home") home = val;
    else if (opt == "--reps") reps = std::stoi(val);
    else if (opt == "--query") queries.push_back(val);
    else if (opt == "--cells") cells = "," + val + ",";
    else if (opt == "--cache-mib") pragmas.push_back("PRAGMA cache_size = -" + std::to_string(std::stoll(val) * 1024));
    else if (opt == "--mmap-mib") pragmas.push_back("PRAGMA mmap_size = " + std::to_string(std::stoll(val) << 20));
    else if (opt == "--http") http_port = std::stoi(val);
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
    // Common words, a rarer pair, names found on few pages, words under three characters, and a
    // word found nowhere.
    queries = {"function", "the list of arguments", "string formatting", "asyncio semaphore", "contextvars",
               "semaphore", "os", "re match", "zqxwvkj"};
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
  std::printf("%-24s %7s %6s %9s %8s %9s %9s %9s %7s %7s %8s %7s %8s %8s %8s\n", "query (median ms)", "fts", "hits",
              "bare_fts", "trusted", "semantic", "kw_page", "hyb_page", "kw/fts", "hyb/fts", "kw-fts", "allowed", "excerpt",
              "http", "http-fts");

  std::vector<double> kw_ratios, hyb_ratios;
  for (const auto& q : queries) {
    const std::string match = search::_sanitize_fts_query(q);
    const web::FormFields form{{"q", {q}}};
    std::size_t hits = 0, trusted = 0;
    auto cell = [&](const char* name, const std::function<void()>& call) {
      return wanted(name) ? median_ms(reps, call) : std::nan("");
    };
    auto bare_query = [&] { hits = db->query(kBareFts, {match}).size(); };
    auto keyword_page = [&] { web::handle_search(form); };
    double bare = std::nan(""), kw = std::nan(""), kw_minus_bare = std::nan("");
    storage::set_setting("semantic_search", "0");
    if (wanted("bare") && wanted("kw")) {
      auto pair = paired_median_ms(reps, bare_query, keyword_page);
      bare = pair.first;
      kw = pair.second;
      kw_minus_bare = pair.difference;
    } else {
      bare = cell("bare", bare_query);
      kw = cell("kw", keyword_page);
    }
    double http = std::nan(""), http_minus_bare = std::nan("");
    if (http_port) {
      const std::string path = "/?q=" + url_encoded(q);
      if (int status = http_get(http_port, path); status != 200) {
        std::cerr << "GET " << path << " from 127.0.0.1:" << http_port << " answered " << status << "\n";
        return 1;
      }
      auto pair = paired_median_ms(reps, bare_query, [&] { http_get(http_port, path); });
      if (std::isnan(bare)) bare = pair.first;
      http = pair.second;
      http_minus_bare = pair.difference;
    }
    // Only the cells that need it turn semantic search on: a program serving --http would start
    // building its vector index.
    if (wanted("semantic") || wanted("hyb")) storage::set_setting("semantic_search", "1");
    double trust = cell("trusted", [&] { trusted = search::trusted_links(*db, q, {}).size(); });
    double sem = cell("semantic", [&] { semantic::semantic_search(q, 100, &*db); });
    double hyb = cell("hyb", [&] { web::handle_search(form); });
    // One page of results: the first ten of the keyword ranking.
    std::vector<std::int64_t> ten;
    for (const auto& row : db->query(kBareFts, {match})) {
      if (ten.size() < 10) ten.push_back(row.integer("id"));
    }
    double excerpt = cell("excerpt", [&] { search::excerpts(*db, match, ten); });
    kw_ratios.push_back(kw / bare);
    hyb_ratios.push_back(hyb / bare);
    // The aim for the keyword page: at most 1 ms or 10 % above the bare query, whichever is more.
    const double allowed = std::max(1.0, 0.1 * bare);
    std::printf("%-24s %7zu %6zu %9.3f %8.3f %9.3f %9.3f %9.3f %7.2f %7.2f %8.3f %7.3f %8.3f %8.3f %8.3f%s%s%s\n",
                ("\"" + q + "\"").c_str(), hits, trusted, bare, trust, sem, kw, hyb, kw / bare, hyb / bare,
                kw_minus_bare, allowed, excerpt, http, http_minus_bare, kw_minus_bare > allowed ? "  over" : "",
                excerpt > 1.0 ? "  excerpt over" : "", http_minus_bare > allowed ? "  http over" : "");
  }
  auto geomean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += std::log(x);
    return std::exp(s / static_cast<double>(v.size()));
  };
  std::printf("geometric mean of ratios: keyword page / bare FTS5 %.2f, hybrid page / bare FTS5 %.2f\n",
              geomean(kw_ratios), geomean(hyb_ratios));
  std::printf("(fts = rows of the bare query, hits = trusted links taken; kw-fts = median of the differences of the\n"
              " bare query and the keyword page timed in turns, when both cells run; allowed = max(1 ms, 10 %% of bare);\n"
              " excerpt = the excerpts of one page of ten results, allowed 1 ms; http = GET of the keyword page from\n"
              " the running program, a connection each, and http-fts its median difference to the bare query)\n");
  return 0;
}
