// Timings of the semantic-search layer for bench/semantic/run_bench.py, which runs the Python
// reference beside it and prints the ratios. Prints one JSON object per run.
//
//   semantic_bench tokenize TOKENIZER_JSON TEXTS_JSON ROUNDS   texts per second, one thread
//   semantic_bench embed TEXTS_JSON ROUNDS                     chunks per second (model under HOME)
//   semantic_bench index VECTORS QUERIES                       build_index (with its save) and
//                                                              load_saved_index time, search latency
//   semantic_bench fill VECTORS                                stores random vectors under HOME
//                                                              (for the start-up timings)
//   semantic_bench load                                        load_saved_index time under HOME
//   semantic_bench pages PAGES_JSON                            stores pages ([[title, body], ...])
//                                                              without vectors under HOME (for
//                                                              reindex_bench.py)
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "semantic/embeddings.h"
#include "semantic/vector_index.h"
#include "storage/db.h"

using nlohmann::json;
namespace sem = wrenlet::semantic;
namespace storage = wrenlet::storage;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> read_texts(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str()).get<std::vector<std::string>>();
}

int tokenize(char** argv) {
  auto tok = sem::Tokenizer::from_file(argv[2]);
  tok.enable_truncation(sem::MAX_TOKENS);
  tok.enable_padding(0, "[PAD]");
  const auto texts = read_texts(argv[3]);
  const int rounds = std::stoi(argv[4]);
  std::size_t tokens = 0;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < texts.size(); i += 32) {
      std::vector<std::string> batch(texts.begin() + i, texts.begin() + std::min(texts.size(), i + 32));
      for (const auto& e : tok.encode_batch(batch)) tokens += e.ids.size();
    }
  }
  double s = seconds_since(start);
  std::cout << json{{"texts_per_s", texts.size() * rounds / s}, {"seconds", s}, {"tokens", tokens}}.dump() << "\n";
  return 0;
}

int embed(char** argv) {
  const auto texts = read_texts(argv[2]);
  const int rounds = std::stoi(argv[3]);
  sem::embed({"warm up"});  // load outside the timing
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) sem::embed(texts);
  double s = seconds_since(start);
  std::cout << json{{"chunks_per_s", texts.size() * rounds / s}, {"seconds", s}}.dump() << "\n";
  return 0;
}

// Stores n random unit vectors, three chunks a page, in the database under HOME.
void fill(std::size_t n, std::mt19937& rng) {
  storage::init_db();
  std::normal_distribution<float> normal;
  auto db = storage::get_db();
  const std::size_t pages = (n + 2) / 3;  // every page has chunks: none is left for the model worker
  for (std::size_t p = 1; p <= pages; ++p) {
    db->execute("INSERT INTO pages (id, url, title, body) VALUES (?, ?, 't', 'b')",
                {static_cast<long long>(p), "https://p" + std::to_string(p) + ".example/"});
  }
  std::vector<float> v(sem::DIMS);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (auto& x : v) {
      x = normal(rng);
      sum += double(x) * x;
    }
    for (auto& x : v) x = float(x / std::sqrt(sum));
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 'chunk', ?)",
                {static_cast<long long>(1 + i / 3), static_cast<long long>(i % 3), sem::encode_embedding(v.data())});
  }
  db->commit();
}

int fill_only(char** argv) {
  std::mt19937 rng(42);
  auto start = Clock::now();
  fill(std::stoul(argv[2]), rng);
  std::cout << json{{"vectors", std::stoul(argv[2])}, {"fill_s", seconds_since(start)}}.dump() << "\n";
  return 0;
}

int pages_only(char** argv) {
  std::ifstream in(argv[2]);
  std::stringstream s;
  s << in.rdbuf();
  const auto pages = json::parse(s.str());
  storage::init_db();
  auto db = storage::get_db();
  long long n = 0;
  for (const auto& page : pages) {
    ++n;
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)",
                {"https://page" + std::to_string(n) + ".example/", page.at(0).get<std::string>(),
                 page.at(1).get<std::string>()});
  }
  db->commit();
  std::cout << json{{"pages", n}}.dump() << "\n";
  return 0;
}

int load_only() {
  storage::init_db();
  auto start = Clock::now();
  const bool loaded = sem::load_saved_index();
  std::cout << json{{"loaded", loaded}, {"load_saved_index_s", seconds_since(start)}}.dump() << "\n";
  return loaded ? 0 : 1;
}

int index(char** argv) {
  const std::size_t n = std::stoul(argv[2]), queries = std::stoul(argv[3]);
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  auto random_unit = [&] {
    std::vector<float> v(sem::DIMS);
    double sum = 0;
    for (auto& x : v) {
      x = normal(rng);
      sum += double(x) * x;
    }
    for (auto& x : v) x = float(x / std::sqrt(sum));
    return v;
  };
  fill(n, rng);
  auto start = Clock::now();
  sem::build_index();  // saves the graph as well
  const double build_s = seconds_since(start);
  sem::reset_index_for_tests();
  start = Clock::now();
  const bool loaded = sem::load_saved_index();
  const double load_s = seconds_since(start);
  if (!loaded) throw std::runtime_error("the graph the build saved did not load");

  std::vector<double> ms;
  std::size_t returned = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    auto v = random_unit();
    auto t = Clock::now();
    returned += sem::search_by_vector(v.data(), 100).size();
    ms.push_back(seconds_since(t) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  double mean = 0;
  for (double x : ms) mean += x / ms.size();
  json out{{"vectors", n}, {"build_index_s", build_s}, {"load_saved_index_s", load_s}, {"search_ms_mean", mean}, {"search_ms_p50", ms[ms.size() / 2]},
           {"search_ms_p95", ms[ms.size() * 95 / 100]}, {"pages_per_search", double(returned) / queries}};
  // With a model installed, the whole semantic_search (query embedding included) as well.
  if (std::filesystem::exists(sem::MODEL_DIR() / "model.onnx")) {
    sem::embed({"warm up"});
    auto t = Clock::now();
    for (int q = 0; q < 50; ++q) sem::semantic_search("solar panels and batteries " + std::to_string(q), 100);
    out["semantic_search_ms_mean"] = seconds_since(t) * 1000 / 50;
  }
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "tokenize" && argc == 5) return tokenize(argv);
    if (cmd == "embed" && argc == 4) return embed(argv);
    if (cmd == "index" && argc == 4) return index(argv);
    if (cmd == "fill" && argc == 3) return fill_only(argv);
    if (cmd == "load" && argc == 2) return load_only();
    if (cmd == "pages" && argc == 3) return pages_only(argv);
    std::cerr << "usage: semantic_bench tokenize TOKENIZER TEXTS ROUNDS | embed TEXTS ROUNDS | index N QUERIES | "
                 "fill N | load | pages PAGES_JSON\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "semantic_bench: " << e.what() << "\n";
    return 1;
  }
}
