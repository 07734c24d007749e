// The tokenizer on a small hand-written tokenizer.json: the behaviours that the reference
// comparison (tests/semantic_ref) cannot show, i.e. what happens on bad files and bad bytes.
#include <gtest/gtest.h>

#include "semantic/tokenizer.h"

namespace sem = wrenlet::semantic;

namespace {

// Eleven vocabulary entries keep the expected ids workable by hand. "unable" has no entry of its
// own and must be built from "un" and "##able", and a word with no matching pieces becomes [UNK],
// id 1.
const char* kTinyTokenizer = R"({
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "normalized": false, "special": true}],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                 "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
             {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
             {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                       "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "cafe": 4, "un": 5,
                      "##able": 6, ",": 7, "a": 8, "##a": 9, "日": 10}}
})";

// Builds a new tokenizer on each call, so settings changed in one test do not reach another.
// Padding uses id 0, the vocabulary's [PAD].
sem::Tokenizer tiny() {
  auto t = sem::Tokenizer::from_json(kTinyTokenizer);
  t.enable_truncation(512);
  t.enable_padding(0, "[PAD]");
  return t;
}

TEST(Tokenizer, NormalisesSplitsAndMarksUnknownWords) {
  auto e = tiny().encode("  CAFÉ,unable  日xyz ");
  // CAFÉ is lowercased and loses its accent (4), the comma stands alone (7), "unable" splits into
  // 5 and 6, 日 is cut off from the letters after it (10) and "xyz" is unknown (1). [CLS] and [SEP]
  // make it eight.
  EXPECT_EQ(e.ids, (std::vector<std::int64_t>{2, 4, 7, 5, 6, 10, 1, 3}));
  EXPECT_EQ(e.attention_mask, std::vector<std::int64_t>(8, 1));
  EXPECT_EQ(e.type_ids, std::vector<std::int64_t>(8, 0));
}

TEST(Tokenizer, MalformedUtf8AndControlBytesNeverFail) {
  const std::string bad = std::string("caf\xC3") + "\xFF\xFE\x80 a\x00" "a\xED\xA0\x80 \xF0\x9F" + "cafe";
  auto e = tiny().encode(bad);
  // What the bad bytes turn into is left open; the checks cover the framing tokens and a mask as
  // long as the ids.
  EXPECT_EQ(e.ids.front(), 2);
  EXPECT_EQ(e.ids.back(), 3);
  EXPECT_EQ(e.ids.size(), e.attention_mask.size());
}

TEST(Tokenizer, TruncatesSinglesAndPairsToTheLimit) {
  auto t = tiny();
  std::string words;
  for (int i = 0; i < 600; ++i) words += "a ";
  // The limit includes the special tokens, so 510 of the 600 words remain.
  EXPECT_EQ(t.encode(words).ids.size(), 512u);
  // Three special tokens and the two of the second text leave 512 - 5 = 507 places for the first.
  // It fills positions 1 to 507, its [SEP] stands at 508, the second text at 509 and 510 and the
  // last [SEP] at 511.
  auto pair = t.encode_pair(words, "cafe cafe");
  ASSERT_EQ(pair.ids.size(), 512u);
  // The short side keeps its two tokens; the long side gives way.
  EXPECT_EQ(pair.ids[508], 3);
  EXPECT_EQ(pair.type_ids[508], 0);
  EXPECT_EQ(pair.ids[509], 4);
  EXPECT_EQ(pair.ids[510], 4);
  EXPECT_EQ(pair.type_ids[510], 1);
  EXPECT_EQ(pair.ids[511], 3);
}

TEST(Tokenizer, PadsABatchToItsLongest) {
  auto batch = tiny().encode_batch({"cafe", "unable cafe , a", ""});
  ASSERT_EQ(batch.size(), 3u);
  // The longest is the second text: five tokens and two special ones.
  for (const auto& e : batch) EXPECT_EQ(e.ids.size(), 7u);
  EXPECT_EQ(batch[0].ids, (std::vector<std::int64_t>{2, 4, 3, 0, 0, 0, 0}));
  EXPECT_EQ(batch[0].attention_mask, (std::vector<std::int64_t>{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(batch[0].tokens.back(), "[PAD]");
  // An empty text still gets [CLS] and [SEP].
  EXPECT_EQ(batch[2].ids, (std::vector<std::int64_t>{2, 3, 0, 0, 0, 0, 0}));
}

TEST(Tokenizer, RefusesFilesItCannotHonour) {
  // In turn: broken JSON, a wrong top-level type, no model, an unsupported model type and a
  // vocabulary id that is not a number.
  for (std::string text : {std::string("{"), std::string("[]"), std::string("{}"),
                           std::string(R"({"model": {"type": "BPE", "vocab": {}}})"),
                           std::string(R"({"model": {"type": "WordPiece", "vocab": {"a": "x"}}})")}) {
    EXPECT_THROW(sem::Tokenizer::from_json(text), sem::TokenizerError) << text;
  }
  std::string unigram = kTinyTokenizer;
  // 16 is the length of the replaced name, so the JSON stays well formed and the refusal is due to
  // the pre-tokenizer type.
  unigram.replace(unigram.find("BertPreTokenizer"), 16, "Metaspace");
  EXPECT_THROW(sem::Tokenizer::from_json(unigram), sem::TokenizerError);
  // A missing file raises the same exception type as a bad one, so callers need to catch just one.
  EXPECT_THROW(sem::Tokenizer::from_file("/nonexistent/tokenizer.json"), sem::TokenizerError);
}

}  // namespace
