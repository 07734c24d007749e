// A BERT WordPiece tokenizer read from a model's "tokenizer.json": added (special) tokens, the
// BERT normaliser, the BERT pre-tokeniser, WordPiece, and the [CLS]/[SEP] templates with type
// ids. Its ids, masks and type ids match those of the Hugging Face `tokenizers` library for the
// same file. A configured tokenizer is immutable and safe to share between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wrenlet::semantic {

// A tokenizer.json that cannot be read or uses a component this tokenizer does not implement.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One encoded text or pair, after truncation, special tokens and padding.
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;  // 1 for real tokens, 0 for padding
  std::vector<std::string> tokens;
};

class Tokenizer {
 public:
  static Tokenizer from_file(const std::filesystem::path& file);
  static Tokenizer from_json(std::string_view json_text);

  // Cuts every encoding to at most max_length tokens, special tokens included. Pairs lose tokens
  // from the longer side first, as the reference library's default strategy does.
  void enable_truncation(std::size_t max_length) { truncation_ = max_length; }
  // Pads every batch on the right to its longest encoding.
  void enable_padding(std::int64_t pad_id, std::string pad_token) {
    padding_ = Padding{pad_id, std::move(pad_token)};
  }

  Encoding encode(std::string_view text) const;
  Encoding encode_pair(std::string_view first, std::string_view second) const;
  // Each text encoded, then the batch padded (when padding is enabled).
  std::vector<Encoding> encode_batch(const std::vector<std::string>& texts) const;
  std::vector<Encoding> encode_pair_batch(
      const std::vector<std::pair<std::string, std::string>>& pairs) const;
  // Pads encodings made one at a time on the right to the longest of them (when padding is
  // enabled), for callers that group texts into batches of their own.
  void pad(std::vector<Encoding>& batch) const;

  // The id of a vocabulary or added token.
  std::optional<std::int64_t> token_to_id(std::string_view token) const;

 private:
  struct Padding {
    std::int64_t id;
    std::string token;
  };
  struct AddedToken {
    std::string content;
    std::int64_t id;
    bool normalized, lstrip, rstrip, single_word;
  };
  struct Normalizer {
    bool enabled = false;
    bool clean_text = true;
    bool handle_chinese_chars = true;
    std::optional<bool> strip_accents;  // unset: follows lowercase
    bool lowercase = true;
  };
  struct TemplatePiece {
    bool is_sequence;         // $A/$B, else a special token
    std::string special;      // the special token's name
    bool second;              // $B
    std::int64_t type_id;
  };
  struct SpecialToken {
    std::vector<std::int64_t> ids;
    std::vector<std::string> tokens;
  };
  // Tokens of one text before special tokens are added.
  struct Pieces {
    std::vector<std::int64_t> ids;
    std::vector<std::string> tokens;
  };

  Pieces tokenize(std::string_view text) const;
  void split_added(const std::u32string& text, bool normalized_pass, Pieces& out) const;
  void tokenize_words(const std::u32string& normalized, Pieces& out) const;
  void word_piece(const std::u32string& word, Pieces& out) const;
  std::u32string normalize(const std::u32string& text) const;
  std::size_t added_count(bool pair) const;
  // Cuts the pieces so that they fit the truncation length with the template's special tokens.
  void truncate(Pieces& a, Pieces* b) const;
  Encoding assemble(const Pieces& a, const Pieces* b) const;

  Normalizer normalizer_;
  bool bert_pre_tokenizer_ = false;
  std::unordered_map<std::string, std::int64_t> vocab_;
  std::unordered_map<std::int64_t, std::string> id_to_token_;
  std::string unk_token_ = "[UNK]";
  std::int64_t unk_id_ = -1;
  std::string subword_prefix_ = "##";
  std::size_t max_input_chars_per_word_ = 100;
  std::vector<AddedToken> added_;
  std::vector<TemplatePiece> single_, pair_;
  std::map<std::string, SpecialToken> specials_;
  std::optional<std::size_t> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace wrenlet::semantic
