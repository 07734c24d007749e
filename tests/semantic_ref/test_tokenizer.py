"""Our tokenizer against the reference `tokenizers` library on the same tokenizer.json."""

import json

import pytest
from tokenizers import Tokenizer

import make_fixtures
from conftest import run_probe

LONG_WORD = "pneumonoultramicroscopicsilicovolcanoconiosis" * 3  # past 100 characters
LICENCE = open("/usr/share/common-licenses/GPL-3", encoding="utf-8").read()

HURTFUL = [
    "",
    "   \t\n  ",
    "Hello, world!",
    "Crème brûlée à la façade naïve; ÅNGSTRÖM Øresund",
    "İstanbul ΣΟΦΊΑ ǅemal ß ẞ ﬁne ﬂow",
    "日本語の文章と中文的句子。한국어 문장입니다",
    "CJK ext: 𠀀𠀁 and compat 豈更",
    "!!!???...,,,;;;:::---___***&&&%%%$$$###@@@",
    "«quoted» “curly” ‘single’ … ¡¿ — – ‐ ‼ ⁉",
    "ctrl\x00\x01\x02\x07\x1b[31mred\x7f\x85\u200b\u200d\u2060\ufeff\ue000\U000F0000 end",
    "tabs\tand\nlines\r\nand\u00a0nbsp\u2028sep\u3000ideo\u1680ogham",
    "emoji 😀🥰👍🏽❤️☃ 🧑‍🤝‍🧑 🇩🇪 \U0001FAE8",
    "zzqxj vrrbtl qwpfk xyzzy frobnicator unknownwords",
    LONG_WORD,
    "a" * 100 + " " + "b" * 101,
    "[CLS] special [SEP] tokens [MASK] inside[PAD]text [UNK] [cls] [ SEP ]",
    "combining a\u0301 e\u0300 o\u0308\u0323 and decomposed Hangul \u1100\u1161",
    "unassigned \u0378 and lone replacement \ufffd chars",
    "$5 + ^caret `tick` ~tilde € £ ¥ © ® ° ± × ÷",
    LICENCE[:4000],
    " ".join(LICENCE.split()[:900]),
]


def reference(path, **opts):
    tok = Tokenizer.from_file(str(path))
    tok.enable_truncation(512)
    tok.enable_padding(pad_id=0, pad_token="[PAD]")
    return tok


def as_lists(encs):
    return {"ids": [e.ids for e in encs], "type_ids": [e.type_ids for e in encs],
            "attention_mask": [e.attention_mask for e in encs], "tokens": [e.tokens for e in encs]}


def compare(path, batches, pairs=False):
    tok = reference(path)
    got = json.loads(run_probe(["tokenize", str(path)] + (["--pairs"] if pairs else []),
                               batches).stdout)
    assert len(got) == len(batches)
    for batch, ours in zip(batches, got):
        ref = as_lists(tok.encode_batch([tuple(p) for p in batch] if pairs else batch))
        for key in ("ids", "type_ids", "attention_mask", "tokens"):
            for i, (a, b) in enumerate(zip(ours[key], ref[key])):
                assert a == b, f"{key} differ for input {batch[i]!r:.120}"
            assert len(ours[key]) == len(ref[key])


@pytest.fixture(scope="module", params=["uncased", "cased", "strip_accents", "keep_accents"])
def tokenizer_json(request, tmp_path_factory, fixtures):
    if request.param == "uncased":
        return fixtures / "tokenizer.json"
    path = tmp_path_factory.mktemp(request.param) / "tokenizer.json"
    opts = {"cased": dict(lowercase=False), "strip_accents": dict(strip_accents=True),
            "keep_accents": dict(strip_accents=False)}[request.param]
    make_fixtures.train_tokenizer(path, vocab_size=3000, **opts)
    return path


def test_single_texts_one_by_one(tokenizer_json):
    compare(tokenizer_json, [[t] for t in HURTFUL])


def test_batches_pad_to_their_longest(tokenizer_json):
    compare(tokenizer_json, [HURTFUL, HURTFUL[2:5], ["x"], []])


def test_pairs_truncate_longest_first(tokenizer_json):
    words = LICENCE.split()
    lengths = [0, 1, 100, 254, 255, 256, 300, 509, 510, 511, 700]
    pairs = [[" ".join(words[:a]), " ".join(words[1000:1000 + b])] for a in lengths for b in lengths]
    pairs += [[HURTFUL[i], HURTFUL[j]] for i in range(len(HURTFUL)) for j in (3, 9, 15, 20)]
    compare(tokenizer_json, [pairs[k:k + 16] for k in range(0, len(pairs), 16)], pairs=True)


def test_added_tokens_with_strip_options(tmp_path, fixtures):
    doc = json.loads((fixtures / "tokenizer.json").read_text())
    size = len(doc["model"]["vocab"])
    doc["added_tokens"].append({"id": size, "content": "<mark>", "single_word": False, "lstrip": True,
                                "rstrip": True, "normalized": False, "special": True})
    doc["added_tokens"].append({"id": size + 1, "content": "Licence", "single_word": True, "lstrip": False,
                                "rstrip": False, "normalized": True, "special": False})
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc))
    compare(path, [["a <mark> b", "a<mark>b", "  <mark>  ", "the LICENCE and licences licence.",
                    "sublicence licence_x <mark><mark>"]])


def test_bert_processing_template(tmp_path, fixtures):
    doc = json.loads((fixtures / "tokenizer.json").read_text())
    doc["post_processor"] = {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc))
    compare(path, [HURTFUL[:6]])
    compare(path, [[[HURTFUL[2], HURTFUL[20]], [HURTFUL[20], HURTFUL[19]]]], pairs=True)
