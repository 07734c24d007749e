// A driver for the reference comparisons of tests/semantic_ref: reads a JSON array from standard
// input, runs one semantic-search operation on it and prints the result as JSON.
//
//   semantic_probe tokenize TOKENIZER_JSON [--pairs]  ids, type ids, masks and tokens of a batch
//   semantic_probe embed [--query]                    embed() of the texts (models under HOME)
//   semantic_probe rerank QUERY                       rerank() of the documents
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "semantic/embeddings.h"
#include "semantic/reranker.h"
#include "semantic/tokenizer.h"

using nlohmann::json;
namespace sem = wrenlet::semantic;

namespace {

json encodings_json(const std::vector<sem::Encoding>& batch) {
  json out = json::object({{"ids", json::array()}, {"type_ids", json::array()},
                           {"attention_mask", json::array()}, {"tokens", json::array()}});
  for (const auto& e : batch) {
    out["ids"].push_back(e.ids);
    out["type_ids"].push_back(e.type_ids);
    out["attention_mask"].push_back(e.attention_mask);
    out["tokens"].push_back(e.tokens);
  }
  return out;
}

int tokenize(int argc, char** argv, const json& input) {
  if (argc < 3) throw std::runtime_error("tokenize needs a tokenizer.json");
  bool pairs = argc > 3 && std::string(argv[3]) == "--pairs";
  auto tok = sem::Tokenizer::from_file(argv[2]);
  tok.enable_truncation(512);
  tok.enable_padding(0, "[PAD]");
  json results = json::array();
  // Each element of the input is one batch.
  for (const json& batch : input) {
    if (pairs) {
      std::vector<std::pair<std::string, std::string>> p;
      for (const json& item : batch) p.emplace_back(item.at(0).get<std::string>(), item.at(1).get<std::string>());
      results.push_back(encodings_json(tok.encode_pair_batch(p)));
    } else {
      results.push_back(encodings_json(tok.encode_batch(batch.get<std::vector<std::string>>())));
    }
  }
  std::cout << results.dump() << "\n";
  return 0;
}

int embed(int argc, char** argv, const json& input) {
  bool query = argc > 2 && std::string(argv[2]) == "--query";
  auto m = sem::embed(input.get<std::vector<std::string>>(), query);
  json rows = json::array();
  for (std::size_t r = 0; r < m.rows; ++r) rows.push_back(std::vector<float>(m.row(r), m.row(r) + sem::DIMS));
  std::cout << json{{"rows", m.rows}, {"vectors", rows}}.dump() << "\n";
  return 0;
}

int rerank(int argc, char** argv, const json& input) {
  if (argc < 3) throw std::runtime_error("rerank needs a query");
  json out = json::array();
  for (const auto& [index, score] : sem::rerank(argv[2], input.get<std::vector<std::string>>(), 1000)) {
    out.push_back({index, score});
  }
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error("usage: semantic_probe tokenize|embed|rerank ...");
    std::string input_text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    json input = json::parse(input_text);
    std::string cmd = argv[1];
    if (cmd == "tokenize") return tokenize(argc, argv, input);
    if (cmd == "embed") return embed(argc, argv, input);
    if (cmd == "rerank") return rerank(argc, argv, input);
    throw std::runtime_error("unknown command " + cmd);
  } catch (const std::exception& e) {
    std::cerr << "semantic_probe: " << e.what() << "\n";
    return 1;
  }
}
