// Extraction throughput over a real HTML corpus beside gumbo's bare parse of the same pages.
// The corpus is every *.html under WRENLET_HTML_CORPUS (default: the Python documentation of
// Debian's python3-doc package, /usr/share/doc/python3/html). Run:
//   bench_extraction --benchmark_min_time=5
// bytes_per_second is MB/s of input HTML; items_per_second is pages per second.
// BM_HostilePage/<shape> extracts one adversarial page at the 5 MiB response cap (deep nesting,
// unclosed formatting elements and tables, selects, huge attribute lists, reopened formatting
// elements, many siblings); its "refused" counter is 1 when the page was refused. Each must stay
// well under 2 s:
//   bench_extraction --benchmark_filter=Hostile
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition/charset.h"
#include "acquisition/extraction.h"
#include "acquisition/fetcher.h"
#include "support/hostile_pages.h"

namespace {

struct CorpusPage {
  std::string url;
  std::string bytes;  // as served
  std::string text;   // decoded to UTF-8
};

const std::vector<CorpusPage>& corpus() {
  static const std::vector<CorpusPage> pages = [] {
    const char* dir = std::getenv("WRENLET_HTML_CORPUS");
    std::filesystem::path root = dir ? dir : "/usr/share/doc/python3/html";
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::follow_directory_symlink, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".html") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::vector<CorpusPage> out;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream buffer;
      buffer << in.rdbuf();
      CorpusPage page;
      page.url = "https://docs.python.org/3/" + std::filesystem::relative(file, root).string();
      page.bytes = buffer.str();
      page.text = wrenlet::acquisition::decode_page_text(page.bytes, "text/html; charset=utf-8");
      out.push_back(std::move(page));
    }
    std::size_t total = 0;
    for (const auto& p : out) total += p.bytes.size();
    std::cerr << "corpus: " << out.size() << " pages, " << total << " bytes from " << root << "\n";
    return out;
  }();
  return pages;
}

void report(benchmark::State& state, std::size_t bytes_per_pass) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_pass));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
}

std::size_t corpus_bytes() {
  std::size_t total = 0;
  for (const auto& p : corpus()) total += p.bytes.size();
  return total;
}

// gumbo alone: parse each page and free the tree.
void BM_GumboBareParse(benchmark::State& state) {
  if (corpus().empty()) return state.SkipWithError("no HTML corpus (install python3-doc or set WRENLET_HTML_CORPUS)");
  for (auto _ : state) {
    for (const auto& page : corpus()) {
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.text.data(), page.text.size());
      benchmark::DoNotOptimize(out->root);
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
  }
  report(state, corpus_bytes());
}

// The fetcher's work after the download: links, description, title and body from decoded text.
void BM_ExtractPage(benchmark::State& state) {
  if (corpus().empty()) return state.SkipWithError("no HTML corpus (install python3-doc or set WRENLET_HTML_CORPUS)");
  std::size_t links = 0;
  for (auto _ : state) {
    for (const auto& page : corpus()) {
      auto result = wrenlet::acquisition::extract_page(page.text, page.url);
      links += result.links.size();
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["links_per_page"] =
      static_cast<double>(links) / static_cast<double>(state.iterations() * corpus().size());
  report(state, corpus_bytes());
}

// Decoding the served bytes to UTF-8 and then extracting, as fetch_page does.
void BM_DecodeAndExtract(benchmark::State& state) {
  if (corpus().empty()) return state.SkipWithError("no HTML corpus (install python3-doc or set WRENLET_HTML_CORPUS)");
  for (auto _ : state) {
    for (const auto& page : corpus()) {
      std::string text = wrenlet::acquisition::decode_page_text(page.bytes, "text/html; charset=utf-8");
      benchmark::DoNotOptimize(wrenlet::acquisition::extract_page(text, page.url));
    }
  }
  report(state, corpus_bytes());
}

// One adversarial page of the given shape at the response cap, extracted or refused.
void BM_HostilePage(benchmark::State& state, const wrenlet::testing::HostileShape* shape) {
  const std::string html = wrenlet::testing::hostile_page(*shape, wrenlet::acquisition::MAX_RESPONSE_BYTES);
  bool refused = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(wrenlet::acquisition::extract_page(html, "https://site.test/page"));
    } catch (const wrenlet::acquisition::ExtractionError&) {
      refused = true;
    }
  }
  state.counters["refused"] = refused ? 1 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

const bool hostile_registered = [] {
  for (const auto& shape : wrenlet::testing::hostile_shapes()) {
    benchmark::RegisterBenchmark((std::string("BM_HostilePage/") + shape.name).c_str(), BM_HostilePage, &shape)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK(BM_GumboBareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndExtract)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
