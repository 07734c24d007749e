/*
 * Turns text into token ids, as a WordPiece tokenizer.json prescribes. from_json fills a
 * Tokenizer, and the encode methods then run tokenize, truncate and assemble in that order, with
 * batches padded last. Inside tokenize, split_added cuts out added tokens, first in the raw text
 * and then in the normalised stretches, tokenize_words cuts what remains into words, and
 * word_piece looks those up. All of them append to one Pieces, whose ids and tokens run in
 * parallel and must always change together.
 */
#include "semantic/tokenizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "text/code_points.h"

namespace wrenlet::semantic {

namespace {

using json = nlohmann::json;

// --- Character classes, as the reference tokenizer defines them ---------------------------------

utf8proc_category_t category(char32_t c) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}

// The Unicode White_Space property.
bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Both ends belong to the range. in_ranges searches by halving, so a table must be ascending and
// free of overlaps.
struct CharRange {
  char32_t first, last;
};

#include "semantic/bert_char_classes.inc"

template <std::size_t N>
bool in_ranges(const CharRange (&ranges)[N], char32_t c) {
  // Finds the first range that starts after c, so only the one before it can contain c. With
  // ranges 5-9 and 20-30, c = 12 stops at 20, and the range before ends at 9, so the answer is no.
  // A c below the first range stops at the beginning and is refused without looking back.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const CharRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// Control, format and private-use characters (tab, line feed and carriage return count as white
// space instead), as the reference library's own Unicode tables classify them.
bool is_control(char32_t c) { return in_ranges(kControlRanges, c); }

// Covers the blocks of Chinese ideographs. Japanese kana and Korean Hangul lie outside them, so
// normalize does not put spaces around those.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// ASCII punctuation (which includes symbols such as $ + ^ ` ~) and the Unicode punctuation
// categories of the reference library's tables.
bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  }
  return in_ranges(kPunctuationRanges, c);
}

// Non-spacing marks, the accents that stripping removes after decomposition.
bool is_nonspacing_mark(char32_t c) { return in_ranges(kNonspacingMarkRanges, c); }

bool is_word_char(char32_t c) {
  if (c == '_') return true;
  auto cat = category(c);
  // Relies on the order of utf8proc's enum: the letter categories run from LU to LO and the number
  // categories from ND to NO, with the marks in between left out.
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

// Canonical decomposition (NFD) with canonical ordering of combining marks.
std::u32string nfd(const std::u32string& text) {
  if (text.empty()) return text;
  std::string utf8 = text::encode_utf8(text);
  std::vector<utf8proc_int32_t> buffer(text.size() * 4 + 8);
  for (;;) {
    auto n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                                static_cast<utf8proc_ssize_t>(utf8.size()), buffer.data(),
                                static_cast<utf8proc_ssize_t>(buffer.size()), UTF8PROC_DECOMPOSE);
    if (n < 0) throw TokenizerError(std::string("Unicode decomposition failed: ") + utf8proc_errmsg(n));
    // utf8proc returns the length it needs even when the buffer is too small. In that case the
    // buffer grows to exactly that length and the second round fits.
    if (static_cast<std::size_t>(n) <= buffer.size()) {
      return std::u32string(buffer.begin(), buffer.begin() + n);
    }
    buffer.resize(static_cast<std::size_t>(n));
  }
}

// --- tokenizer.json reading -----------------------------------------------------------------------

bool get_bool(const json& obj, const char* key, bool def) {
  auto it = obj.find(key);
  // A missing key and an explicit null both mean the default; any other type that is not a boolean
  // is an error.
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_boolean()) throw TokenizerError(std::string("tokenizer.json: ") + key + " is not a boolean");
  return it->get<bool>();
}

}  // namespace

Tokenizer Tokenizer::from_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TokenizerError("Cannot open tokenizer file: " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file gets past this check and is refused by from_json as invalid JSON.
  if (in.bad()) throw TokenizerError("Cannot read tokenizer file: " + file.string());
  return from_json(text.str());
}

Tokenizer Tokenizer::from_json(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {
    throw TokenizerError(std::string("tokenizer.json is not valid JSON: ") + e.what());
  }
  Tokenizer t;
  // at and get throw JSON exceptions for a missing key or a wrong type. The handler at the end
  // turns them into TokenizerError, so the reading code below need not check each one.
  try {
    if (!doc.is_object()) throw TokenizerError("tokenizer.json: not an object");

    // Model: WordPiece only.
    const json& model = doc.at("model");
    // A model without a type is taken to be WordPiece.
    if (model.value("type", std::string("WordPiece")) != "WordPiece") {
      throw TokenizerError("tokenizer.json: unsupported model type " + model.value("type", std::string()));
    }
    for (auto& [token, id] : model.at("vocab").items()) {
      t.vocab_[token] = id.get<std::int64_t>();
      t.id_to_token_[id.get<std::int64_t>()] = token;
    }
    t.unk_token_ = model.value("unk_token", std::string("[UNK]"));
    t.subword_prefix_ = model.value("continuing_subword_prefix", std::string("##"));
    t.max_input_chars_per_word_ = model.value("max_input_chars_per_word", std::size_t{100});

    // Added tokens, matched in the text before anything else.
    if (auto it = doc.find("added_tokens"); it != doc.end() && it->is_array()) {
      for (const json& a : *it) {
        AddedToken tok{a.at("content").get<std::string>(), a.at("id").get<std::int64_t>(),
                       get_bool(a, "normalized", false), get_bool(a, "lstrip", false),
                       get_bool(a, "rstrip", false), get_bool(a, "single_word", false)};
        if (tok.content.empty()) continue;
        // Runs after the vocabulary was read, so an added token's text replaces the vocabulary's
        // text for the same id.
        t.id_to_token_[tok.id] = tok.content;
        t.added_.push_back(std::move(tok));
      }
    }

    // Normaliser: the BERT one, or none.
    if (auto it = doc.find("normalizer"); it != doc.end() && !it->is_null()) {
      if (it->value("type", std::string()) != "BertNormalizer") {
        throw TokenizerError("tokenizer.json: unsupported normalizer " + it->value("type", std::string()));
      }
      t.normalizer_.enabled = true;
      t.normalizer_.clean_text = get_bool(*it, "clean_text", true);
      t.normalizer_.handle_chinese_chars = get_bool(*it, "handle_chinese_chars", true);
      t.normalizer_.lowercase = get_bool(*it, "lowercase", true);
      // Missing or null leaves strip_accents unset, which is a third state: normalize then follows
      // the lowercase setting.
      if (auto sa = it->find("strip_accents"); sa != it->end() && !sa->is_null()) {
        t.normalizer_.strip_accents = sa->get<bool>();
      }
    }

    // Pre-tokeniser: the BERT one, or none (the whole text is one word).
    if (auto it = doc.find("pre_tokenizer"); it != doc.end() && !it->is_null()) {
      if (it->value("type", std::string()) != "BertPreTokenizer") {
        throw TokenizerError("tokenizer.json: unsupported pre_tokenizer " + it->value("type", std::string()));
      }
      t.bert_pre_tokenizer_ = true;
    }

    // Post-processor: templates, or the older BERT processor which means the same templates.
    if (auto it = doc.find("post_processor"); it != doc.end() && !it->is_null()) {
      std::string type = it->value("type", std::string());
      if (type == "TemplateProcessing") {
        auto read_template = [](const json& list) {
          // A piece is either a special token, named here and looked up in specials_ later, or a
          // slot for the first (A) or second (B) text.
          std::vector<TemplatePiece> pieces;
          for (const json& p : list) {
            if (auto s = p.find("SpecialToken"); s != p.end()) {
              pieces.push_back({false, s->at("id").get<std::string>(), false, s->value("type_id", std::int64_t{0})});
            } else if (auto q = p.find("Sequence"); q != p.end()) {
              std::string id = q->at("id").get<std::string>();
              if (id != "A" && id != "B") throw TokenizerError("tokenizer.json: bad template sequence " + id);
              pieces.push_back({true, {}, id == "B", q->value("type_id", std::int64_t{0})});
            } else {
              throw TokenizerError("tokenizer.json: bad template piece");
            }
          }
          return pieces;
        };
        t.single_ = read_template(it->at("single"));
        t.pair_ = read_template(it->at("pair"));
        for (auto& [name, entry] : it->at("special_tokens").items()) {
          SpecialToken st;
          st.ids = entry.at("ids").get<std::vector<std::int64_t>>();
          st.tokens = entry.at("tokens").get<std::vector<std::string>>();
          // assemble appends both lists, so unequal lengths would shift every later token against
          // its id.
          if (st.ids.size() != st.tokens.size()) throw TokenizerError("tokenizer.json: special token " + name + " is inconsistent");
          t.specials_[name] = std::move(st);
        }
        // Checked once at load, so that the specials_.at calls in added_count and assemble always
        // find their entry.
        for (const auto* tpl : {&t.single_, &t.pair_}) {
          for (const auto& p : *tpl) {
            if (!p.is_sequence && !t.specials_.count(p.special)) {
              throw TokenizerError("tokenizer.json: template names unknown special token " + p.special);
            }
          }
        }
      } else if (type == "BertProcessing") {
        // sep and cls are each a pair of token and id. The templates become cls A sep and cls A
        // sep B sep, with type id 0 up to and including the first sep and 1 after it.
        const json& sep = it->at("sep");
        const json& cls = it->at("cls");
        std::string sep_tok = sep.at(0).get<std::string>(), cls_tok = cls.at(0).get<std::string>();
        t.specials_[sep_tok] = {{sep.at(1).get<std::int64_t>()}, {sep_tok}};
        t.specials_[cls_tok] = {{cls.at(1).get<std::int64_t>()}, {cls_tok}};
        t.single_ = {{false, cls_tok, false, 0}, {true, {}, false, 0}, {false, sep_tok, false, 0}};
        t.pair_ = {{false, cls_tok, false, 0}, {true, {}, false, 0}, {false, sep_tok, false, 0},
                   {true, {}, true, 1}, {false, sep_tok, false, 1}};
      } else {
        throw TokenizerError("tokenizer.json: unsupported post_processor " + type);
      }
    } else {
      // Without a post-processor no special tokens are added, and the second text of a pair still
      // gets type id 1.
      t.single_ = {{true, {}, false, 0}};
      t.pair_ = {{true, {}, false, 0}, {true, {}, true, 1}};
    }
  } catch (const json::exception& e) {
    throw TokenizerError(std::string("tokenizer.json is malformed: ") + e.what());
  }
  // An unknown token missing from the vocabulary is not refused here; word_piece throws when a
  // word first needs it.
  if (auto unk = t.vocab_.find(t.unk_token_); unk != t.vocab_.end()) t.unk_id_ = unk->second;
  return t;
}

std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens come first, so they win over a vocabulary entry with the same text.
  for (const auto& a : added_) {
    if (a.content == token) return a.id;
  }
  if (auto it = vocab_.find(std::string(token)); it != vocab_.end()) return it->second;
  return std::nullopt;
}

std::u32string Tokenizer::normalize(const std::u32string& text) const {
  if (!normalizer_.enabled) return text;
  std::u32string s;
  s.reserve(text.size());
  for (char32_t c : text) {
    if (normalizer_.clean_text) {
      // These characters are dropped, not replaced by a space, so the letters on either side of
      // one join into a single word.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = U' ';
    }
    // The spaces make each ideograph a word of its own in tokenize_words: "ab中c" becomes "ab 中 c".
    if (normalizer_.handle_chinese_chars && is_chinese_char(c)) {
      s.push_back(U' ');
      s.push_back(c);
      s.push_back(U' ');
    } else {
      s.push_back(c);
    }
  }
  if (normalizer_.strip_accents.value_or(normalizer_.lowercase)) {
    // Decomposition separates a letter from its accent so that the accent can be dropped alone: é
    // becomes e and U+0301, and only e is kept. Text without accents to drop still stays in
    // decomposed form.
    std::u32string d = nfd(s);
    s.clear();
    for (char32_t c : d) {
      if (!is_nonspacing_mark(c)) s.push_back(c);
    }
  }
  if (normalizer_.lowercase) {
    std::u32string lower;
    lower.reserve(s.size());
    for (char32_t c : s) {
      if (c == 0x130) {  // İ lowers to two characters: i and a combining dot above
        lower.push_back(U'i');
        lower.push_back(0x307);
      } else {
        lower.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
      }
    }
    s = std::move(lower);
  }
  return s;
}

// Finds the added tokens of one kind (raw or normalised) in text, leftmost first and longest at a
// position, and hands the stretches between them on: raw stretches are normalised and searched for
// the normalised kind; normalised stretches are split into words.
void Tokenizer::split_added(const std::u32string& text, bool normalized_pass, Pieces& out) const {
  std::vector<std::pair<const AddedToken*, std::u32string>> candidates;
  for (const auto& a : added_) {
    if (a.normalized == normalized_pass) {
      std::u32string content = text::decode_utf8(a.content);
      // The token goes through the same normalisation as the text it is searched in; with
      // lowercasing on, a token holding capitals could not match otherwise.
      if (normalized_pass) content = normalize(content);
      if (!content.empty()) candidates.emplace_back(&a, std::move(content));
    }
  }
  auto pass_on = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::u32string stretch = text.substr(from, to - from);
    // The raw pass calls split_added once more with normalized_pass set, and that pass goes on to
    // words, so the recursion is never deeper than two calls.
    if (normalized_pass) tokenize_words(stretch, out);
    else split_added(normalize(stretch), true, out);
  };
  std::size_t pending = 0;  // start of the stretch not yet handed on
  std::size_t i = 0;
  while (i < text.size()) {
    const AddedToken* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [tok, content] : candidates) {
      // The strict comparison keeps the longest match and, among equal lengths, the one listed
      // first in added_. Near the end of the text, compare sees only the remaining characters and
      // so finds no match for a longer token.
      if (content.size() > best_len && text.compare(i, content.size(), content) == 0) {
        // A match inside a longer word is refused: "cat" does not match in "concat", because n
        // stands before it. Another candidate may still match at the same position.
        if (tok->single_word) {
          bool left_ok = i == 0 || !is_word_char(text[i - 1]);
          std::size_t end = i + content.size();
          bool right_ok = end >= text.size() || !is_word_char(text[end]);
          if (!left_ok || !right_ok) continue;
        }
        best = tok;
        best_len = content.size();
      }
    }
    if (!best) {
      ++i;
      continue;
    }
    std::size_t start = i, end = i + best_len;
    // Stops at pending, so blanks already handed on or taken by the previous match are not used
    // twice.
    if (best->lstrip) {
      while (start > pending && is_whitespace(text[start - 1])) --start;
    }
    if (best->rstrip) {
      while (end < text.size() && is_whitespace(text[end])) ++end;
    }
    pass_on(pending, start);
    out.ids.push_back(best->id);
    out.tokens.push_back(text::encode_utf8(text, start, end));  // the matched span, stripped blanks included
    // Candidates are never empty, so end lies beyond i and the loop moves forward after each
    // match.
    pending = i = end;
  }
  pass_on(pending, text.size());
}

void Tokenizer::tokenize_words(const std::u32string& normalized, Pieces& out) const {
  if (!bert_pre_tokenizer_) {
    if (!normalized.empty()) word_piece(normalized, out);
    return;
  }
  std::u32string word;
  for (char32_t c : normalized) {
    if (is_whitespace(c)) {
      if (!word.empty()) word_piece(word, out), word.clear();
    } else if (is_punctuation(c)) {
      if (!word.empty()) word_piece(word, out), word.clear();
      // Punctuation ends the current word and is then a word by itself: "don't" gives don, ' and
      // t.
      word_piece(std::u32string(1, c), out);
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) word_piece(word, out);
}

// Greedy longest-match-first: a word that cannot be covered by vocabulary pieces, or that is longer
// than the word limit, becomes the unknown token as a whole.
void Tokenizer::word_piece(const std::u32string& word, Pieces& out) const {
  auto unknown = [&] {
    if (unk_id_ < 0) throw TokenizerError("tokenizer.json: unknown token " + unk_token_ + " is not in the vocabulary");
    out.ids.push_back(unk_id_);
    out.tokens.push_back(unk_token_);
  };
  // The limit counts code points, not bytes, since the word is UTF-32 here.
  if (word.size() > max_input_chars_per_word_) return unknown();
  // out may already hold earlier words, so this remembers how far to roll back if the word turns
  // out not to be covered.
  std::size_t mark = out.ids.size();
  std::size_t start = 0;
  std::string candidate;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    // Shortens the candidate from the right until the vocabulary has it. With play and ##ing in
    // the vocabulary, "playing" fails as playing, playin and playi, matches play, and the rest
    // then matches as ##ing.
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = subword_prefix_;
      candidate += text::encode_utf8(word, start, end);
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        out.ids.push_back(it->second);
        out.tokens.push_back(candidate);
        found = true;
        break;
      }
      --end;
    }
    // Not even a single character matched. The pieces found so far for this word are removed so
    // that the unknown token stands for all of it.
    if (!found) {
      out.ids.resize(mark);
      out.tokens.resize(mark);
      return unknown();
    }
    start = end;
  }
}

Tokenizer::Pieces Tokenizer::tokenize(std::string_view text) const {
  Pieces out;
  split_added(text::decode_utf8(text), false, out);
  return out;
}

std::size_t Tokenizer::added_count(bool pair) const {
  std::size_t n = 0;
  for (const auto& p : pair ? pair_ : single_) {
    // One special token may stand for several ids, so ids are counted and not template pieces.
    if (!p.is_sequence) n += specials_.at(p.special).ids.size();
  }
  return n;
}

void Tokenizer::truncate(Pieces& a, Pieces* b) const {
  if (!truncation_) return;
  std::size_t added = added_count(b != nullptr);
  // Special tokens are added after the cut, so their room is set aside first: a limit of 512 with
  // 3 special ids leaves 509. When they alone exceed the limit, room is 0 instead of wrapping
  // round.
  std::size_t room = *truncation_ > added ? *truncation_ - added : 0;
  std::size_t na = a.ids.size(), nb = b ? b->ids.size() : 0;
  if (na + nb <= room) return;
  if (!b) {
    na = room;
  } else {
    // Longest first: the shorter side keeps what it can while the longer side keeps at least as
    // much; when both are long each keeps half of the room, the second side any odd token.
    std::size_t n1 = std::min(na, nb), n2;
    // n1 is the shorter length and n2 what the longer side may keep. With room 10 and lengths 3
    // and 20, n2 = max(3, 7) = 7 and both fit. With lengths 8 and 20, n2 = 8, the sum of 16 is too
    // much, and the halves 5 and 5 are used below.
    n2 = n1 > room ? n1 : std::max(n1, room - n1);
    if (n1 + n2 > room) {
      n1 = room / 2;
      n2 = n1 + room % 2;
    }
    // So far n1 belongs to the shorter side; when that is b, the two are exchanged. With room 9
    // and lengths 30 and 20, the halves 4 and 5 become 5 for a and 4 for b.
    if (na > nb) std::swap(n1, n2);
    na = std::min(na, n1);
    nb = std::min(nb, n2);
    b->ids.resize(nb);
    b->tokens.resize(nb);
  }
  a.ids.resize(na);
  a.tokens.resize(na);
}

Encoding Tokenizer::assemble(const Pieces& a, const Pieces* b) const {
  Encoding e;
  for (const auto& p : b ? pair_ : single_) {
    if (p.is_sequence) {
      const Pieces* src = p.second ? b : &a;
      // A template for a single text may name the second sequence; without a second text that
      // piece adds nothing.
      if (!src) continue;
      e.ids.insert(e.ids.end(), src->ids.begin(), src->ids.end());
      e.tokens.insert(e.tokens.end(), src->tokens.begin(), src->tokens.end());
      e.type_ids.insert(e.type_ids.end(), src->ids.size(), p.type_id);
    } else {
      const SpecialToken& st = specials_.at(p.special);
      e.ids.insert(e.ids.end(), st.ids.begin(), st.ids.end());
      e.tokens.insert(e.tokens.end(), st.tokens.begin(), st.tokens.end());
      e.type_ids.insert(e.type_ids.end(), st.ids.size(), p.type_id);
    }
  }
  // Everything is marked as real at this point, special tokens included; pad appends the zeros
  // later.
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

Encoding Tokenizer::encode(std::string_view text) const {
  Pieces a = tokenize(text);
  // Must come before assemble: cutting the finished sequence would remove the closing special
  // tokens.
  truncate(a, nullptr);
  return assemble(a, nullptr);
}

Encoding Tokenizer::encode_pair(std::string_view first, std::string_view second) const {
  Pieces a = tokenize(first), b = tokenize(second);
  truncate(a, &b);
  return assemble(a, &b);
}

void Tokenizer::pad(std::vector<Encoding>& batch) const {
  // Without padding the encodings keep their own lengths, and OnnxModel::run throws for a batch of
  // unequal ones.
  if (!padding_) return;
  std::size_t longest = 0;
  // Pads to the longest encoding of this batch, not to a fixed length. Lengths 5 and 8 give the
  // first one three padding ids at its end, with mask 0 and type id 0.
  for (const auto& e : batch) longest = std::max(longest, e.ids.size());
  for (auto& e : batch) {
    std::size_t n = longest - e.ids.size();
    e.ids.insert(e.ids.end(), n, padding_->id);
    e.type_ids.insert(e.type_ids.end(), n, 0);
    e.attention_mask.insert(e.attention_mask.end(), n, 0);
    e.tokens.insert(e.tokens.end(), n, padding_->token);
  }
}

std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
  std::vector<Encoding> batch;
  batch.reserve(texts.size());
  for (const auto& t : texts) batch.push_back(encode(t));
  pad(batch);
  return batch;
}

std::vector<Encoding> Tokenizer::encode_pair_batch(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::vector<Encoding> batch;
  batch.reserve(pairs.size());
  for (const auto& [a, b] : pairs) batch.push_back(encode_pair(a, b));
  // Needs the finished batch, because the longest pair is known only once all have been encoded.
  pad(batch);
  return batch;
}

}  // namespace wrenlet::semantic
