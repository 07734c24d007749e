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


def random_texts(seed, count=300):
    """Texts drawn from many scripts and classes at once: letters, marks, digits, punctuation,
    symbols, spaces, controls, CJK, Hangul, emoji and the vocabulary's own pieces."""
    import random
    rng = random.Random(seed)
    ranges = [(0x20, 0x7E), (0x00, 0x1F), (0x80, 0x24F), (0x300, 0x36F), (0x370, 0x52F), (0x590, 0x6FF),
              (0x900, 0x97F), (0x1100, 0x11FF), (0x2000, 0x206F), (0x20A0, 0x20CF), (0x2E80, 0x2FDF),
              (0x3000, 0x30FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xAC00, 0xD7A3), (0xF900, 0xFAFF),
              (0xFE00, 0xFE6F), (0xFF00, 0xFFEF), (0x1F300, 0x1FAFF), (0x20000, 0x2A6DF), (0xE0000, 0xE007F)]
    words = ["licence", "software", "copyright", "the", "crème", "日本", "[SEP]", "[UNK]", "##ing"]
    texts = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 40)):
            if rng.random() < 0.3:
                parts.append(rng.choice(words))
            else:
                lo, hi = rng.choice(ranges)
                cp = rng.randint(lo, hi)
                if 0xD800 <= cp <= 0xDFFF:
                    continue
                parts.append(chr(cp))
            if rng.random() < 0.3:
                parts.append(rng.choice([" ", "  ", "\n", "\t", "\u00a0", ""]))
        texts.append("".join(parts))
    return texts


def test_random_texts_across_scripts(tokenizer_json):
    texts = random_texts(1234)
    compare(tokenizer_json, [texts[k:k + 25] for k in range(0, len(texts), 25)])


def test_every_character_class_matches(fixtures, tmp_path):
    """Each code point between two letters, outside the large uniform blocks (CJK, Hangul
    syllables, private use): punctuation, controls, marks and spaces are classified as the
    reference library classifies them, including characters newer than its Unicode tables."""
    uniform = [(0x3400, 0x9FFF), (0xAC00, 0xD7A3), (0xD800, 0xF8FF), (0x20000, 0x10FFFF)]
    points = [c for c in range(0x80, 0x20000) if not any(a <= c <= b for a, b in uniform)]
    points += [0x3400, 0x4E00, 0x9FFF, 0xAC00, 0xD7A3, 0xE000, 0x20000, 0x2A6DF, 0xE0001, 0xF0000, 0x10FFFD]
    texts = ["x" + chr(c) + "y" for c in points]
    for path in (fixtures / "tokenizer.json",):
        tok = Tokenizer.from_file(str(path))
        ours = json.loads(run_probe(["tokenize", str(path)], [texts]).stdout)[0]["ids"]
        for c, ref, got in zip(points, tok.encode_batch(texts), ours):
            assert got[:len(ref.ids)] == ref.ids and not any(got[len(ref.ids):]), hex(c)
