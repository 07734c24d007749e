// Builds a synthetic collection of saved pages for the search benchmark, from real text: the HTML
// of Debian's python3-doc package (or any folder named by --corpus), reduced by extract_page.
// Every page is a window of the corpus's running text under a real title, with 30 links whose
// addresses and labels are real links of the corpus, stored through the same INSERTs as the index
// pipeline (the triggers fill pages_fts and links_fts). Chunk rows hold the page's real chunks;
// their vectors are random unit vectors by default (embedding 100,000 pages with a model takes
// too long for a benchmark set-up) or, with --vectors model, the model in MODEL_DIR's; --vectors
// none stores no chunks (a collection for the keyword side alone). --links collection gives the
// other shape of links: each page links 30 other pages of the collection, each link under a label
// of its own (a few words of the corpus at a random place), so the links hold 30 distinct
// (address, label) pairs a page instead of the corpus's few thousand.
//
//   bench_search_build --home DIR --pages 10000 [--vectors random|model|none] [--links corpus|collection]
//                      [--model-files DIR]
//
// DIR becomes HOME: the database is DIR/.wrenlet/index.db. --model-files copies model.onnx and
// tokenizer.json into DIR/.wrenlet/models/snowflake-arctic-embed-s so no download is ever tried.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition/charset.h"
#include "acquisition/extraction.h"
#include "semantic/chunker.h"
#include "semantic/embeddings.h"
#include "semantic/vector_index.h"
#include "storage/db.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;
using wrenlet::storage::Value;

constexpr std::size_t kLinksPerPage = 30;
constexpr std::size_t kMinWords = 150;
constexpr std::size_t kMaxWords = 900;
constexpr std::size_t kPagesPerCommit = 1000;

struct Corpus {
  std::vector<std::string> titles;
  std::vector<std::string> words;  // every page's text, in file order
  std::vector<wrenlet::acquisition::PageLink> links;
};

Corpus read_corpus(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".html") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  Corpus corpus;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string url = "https://docs.python.org/3/" + fs::relative(file, root).string();
    const std::string html = wrenlet::acquisition::decode_page_text(buffer.str(), "text/html; charset=utf-8");
    auto page = wrenlet::acquisition::extract_page(html, url);
    corpus.titles.push_back(page.title);
    std::istringstream words(page.body);
    for (std::string w; words >> w;) corpus.words.push_back(std::move(w));
    for (auto& link : page.links) {
      if (!link.label.empty()) corpus.links.push_back(std::move(link));
    }
  }
  std::cerr << "corpus: " << files.size() << " files, " << corpus.words.size() << " words, " << corpus.links.size()
            << " labelled links from " << root << "\n";
  return corpus;
}

std::string window(const std::vector<std::string>& words, std::size_t start, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[(start + i) % words.size()];
  }
  return text;
}

std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return text.substr(0, i);
}

void usage() {
  std::cerr << "usage: bench_search_build --home DIR --pages N [--vectors random|model|none] "
               "[--links corpus|collection] [--model-files DIR] [--corpus DIR] [--seed N]\n";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path home, model_files, corpus_dir = "/usr/share/doc/python3/html";
  std::size_t pages = 0;
  std::string vectors = "random";
  std::string links = "corpus";
  unsigned seed = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--home") home = val;
    else if (opt == "--pages") pages = std::stoul(val);
    else if (opt == "--vectors") vectors = val;
    else if (opt == "--links") links = val;
    else if (opt == "--model-files") model_files = val;
    else if (opt == "--corpus") corpus_dir = val;
    else if (opt == "--seed") seed = static_cast<unsigned>(std::stoul(val));
    else return usage(), 2;
  }
  if (home.empty() || pages == 0 || (vectors != "random" && vectors != "model" && vectors != "none") ||
      (links != "corpus" && links != "collection")) {
    return usage(), 2;
  }

  fs::create_directories(home);
  setenv("HOME", fs::absolute(home).c_str(), 1);
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // never the public hub
  fs::remove(wrenlet::storage::database_path());
  wrenlet::storage::init_db();
  if (!model_files.empty()) {
    fs::create_directories(wrenlet::semantic::MODEL_DIR());
    for (const char* f : {"model.onnx", "tokenizer.json"}) {
      fs::copy_file(model_files / f, wrenlet::semantic::MODEL_DIR() / f, fs::copy_options::overwrite_existing);
    }
  }

  Corpus corpus = read_corpus(corpus_dir);
  if (corpus.words.size() < kMaxWords || corpus.links.empty()) {
    std::cerr << "corpus too small\n";
    return 1;
  }

  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> any_word(0, corpus.words.size() - 1);
  std::uniform_int_distribution<std::size_t> any_title(0, corpus.titles.size() - 1);
  std::uniform_int_distribution<std::size_t> any_link(0, corpus.links.size() - 1);
  std::uniform_int_distribution<std::size_t> body_words(kMinWords, kMaxWords);
  std::uniform_int_distribution<std::size_t> any_page(1, pages);
  std::uniform_int_distribution<std::size_t> label_words(2, 5);
  std::normal_distribution<float> gauss(0.0f, 1.0f);

  auto started = std::chrono::steady_clock::now();
  auto db = wrenlet::storage::get_db();
  wrenlet::storage::Statement insert_page(
      *db, "INSERT INTO pages (url, title, body, note, last_modified, summary, reticulum_dest) VALUES (?, ?, ?, ?, ?, ?, ?)");
  wrenlet::storage::Statement insert_link(*db, "INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
  wrenlet::storage::Statement insert_chunk(
      *db, "INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, ?)");
  std::size_t chunk_rows = 0;
  std::vector<float> vec(wrenlet::semantic::DIMS);
  for (std::size_t n = 1; n <= pages; ++n) {
    const std::string title = corpus.titles[any_title(rng)] + " \xE2\x80\x94 " + window(corpus.words, any_word(rng), 3);
    const std::string body = window(corpus.words, any_word(rng), body_words(rng));
    auto page_url = [](std::size_t k) {
      return "https://site" + std::to_string(k % 997) + ".example/docs/" + std::to_string(k) + ".html";
    };
    const std::string url = page_url(n);
    const std::string note = n % 10 == 0 ? window(corpus.words, any_word(rng), 8) : std::string();
    insert_page.bind({url, title, body, note, "2026-01-01T00:00:00", first_chars(body, 200), ""});
    while (insert_page.step()) {
    }
    const std::int64_t page_id = db->last_insert_rowid();
    for (std::size_t l = 0; l < kLinksPerPage; ++l) {
      if (links == "collection") {
        insert_link.bind({page_id, page_url(any_page(rng)), window(corpus.words, any_word(rng), label_words(rng))});
      } else {
        const auto& link = corpus.links[any_link(rng)];
        insert_link.bind({page_id, link.href, link.label});
      }
      while (insert_link.step()) {
      }
    }
    if (vectors == "random") {
      auto chunks = wrenlet::semantic::chunk_text(title, body);
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        double norm = 0;
        for (auto& x : vec) {
          x = gauss(rng);
          norm += double(x) * x;
        }
        for (auto& x : vec) x = static_cast<float>(x / std::sqrt(norm));
        insert_chunk.bind({page_id, static_cast<long long>(c), chunks[c],
                           Value(wrenlet::semantic::encode_embedding(vec.data()))});
        while (insert_chunk.step()) {
        }
        ++chunk_rows;
      }
    } else if (vectors == "model") {
      db->commit();
      wrenlet::semantic::store_embeddings(page_id, title, body, *db);
    }
    if (n % kPagesPerCommit == 0) {
      db->commit();
      std::cerr << "\r" << n << " pages" << std::flush;
    }
  }
  db->commit();
  if (vectors == "model") chunk_rows = db->query_one("SELECT count(*) AS n FROM chunks")->integer("n");
  // The FTS tables are queried as a long-running instance would leave them: merged.
  db->execute("INSERT INTO pages_fts(pages_fts) VALUES ('optimize')");
  db->execute("INSERT INTO links_fts(links_fts) VALUES ('optimize')");
  db->execute("INSERT INTO link_pairs_fts(link_pairs_fts) VALUES ('optimize')");
  db->commit();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cerr << "\nstored " << pages << " pages, " << pages * kLinksPerPage << " links, " << chunk_rows
            << " chunk rows (" << vectors << " vectors) in " << seconds << " s: " << wrenlet::storage::database_path()
            << " (" << fs::file_size(wrenlet::storage::database_path()) / (1024 * 1024) << " MiB)\n";
  return 0;
}
