"""Small stand-ins for the embedding model and the cross-encoder, made with the reference libraries.

The tokenizer is a BERT WordPiece tokenizer trained with `tokenizers` on real English text (the
licence texts that every Debian system carries). The models are tiny ONNX graphs with the input
and output contract of the real ones: the embedding model maps int64 input_ids, attention_mask and
token_type_ids to batch x positions x 384 floats, where position 0 depends on every real token of
its row; the cross-encoder gives one score per pair.

Run as a script: make_fixtures.py OUT_DIR  (writes tokenizer.json, tokenizer_config.json,
onnx/model_quantized.onnx, zero/model.onnx and cross-encoder/{model.onnx,tokenizer.json}).
"""

import json
import os
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

DIMS = 384
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]


def training_texts():
    roots = [pathlib.Path("/usr/share/common-licenses")]
    files = []
    for root in roots:
        if root.is_dir():
            files += sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink())
    if not files:
        raise SystemExit("no training text found under /usr/share/common-licenses")
    return [str(p) for p in files]


# The licence texts are plain English; a few lines in other scripts give the vocabulary accented
# letters, CJK characters and emoji, so that tests reach those paths with real pieces, not [UNK].
EXTRA_TEXT = """
Crème brûlée, café au lait, naïve façade, Ångström, Øresund, São Paulo, Düsseldorf, İstanbul.
Ελληνικά γράμματα και ΑΘΗΝΑ. Русский текст для проверки. עברית. العربية.
日本語の文章と中文的句子。漢字、ひらがな、カタカナ。한국어 문장입니다。
Emoji 😀 🥰 👍🏽 ❤️ ☃ — “quoted” ‘text’ … ¡hola! ¿qué?
""" * 3


def _corpus():
    for path in training_texts():
        with open(path, encoding="utf-8", errors="replace") as f:
            yield from f
    yield from EXTRA_TEXT.splitlines()


def train_tokenizer(out_path, vocab_size=4000, strip_accents=None, lowercase=True):
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=100))
    tok.normalizer = normalizers.BertNormalizer(
        clean_text=True, handle_chinese_chars=True, strip_accents=strip_accents, lowercase=lowercase)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    trainer = trainers.WordPieceTrainer(vocab_size=vocab_size, special_tokens=SPECIALS,
                                        continuing_subword_prefix="##")
    tok.train_from_iterator(_corpus(), trainer)
    cls_id, sep_id = tok.token_to_id("[CLS]"), tok.token_to_id("[SEP]")
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", cls_id), ("[SEP]", sep_id)])
    tok.decoder = decoders.WordPiece(prefix="##")
    assert tok.token_to_id("[PAD]") == 0
    tok.save(str(out_path))
    return tok


def _model(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="wrenlet-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _inputs():
    return [helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "positions"])
            for name in ("input_ids", "attention_mask", "token_type_ids")]


def make_embedding_model(out_path, vocab_size, seed=7):
    """hidden = tanh((E[ids] + T[types] + masked_mean(E[ids])) @ W): position 0 sees every token."""
    rng = np.random.default_rng(seed)
    emb = rng.normal(0, 1, (vocab_size, DIMS)).astype(np.float32)
    types = rng.normal(0, 0.1, (2, DIMS)).astype(np.float32)
    w = (rng.normal(0, 1, (DIMS, DIMS)) / np.sqrt(DIMS)).astype(np.float32)
    axes = np.array([1], dtype=np.int64)
    nodes = [
        helper.make_node("Gather", ["emb", "input_ids"], ["tok"]),
        helper.make_node("Gather", ["types", "token_type_ids"], ["typ"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf2"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf2", "axis2"], ["maskf"]),
        helper.make_node("Mul", ["tok", "maskf"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["sum"], keepdims=1),
        helper.make_node("ReduceSum", ["maskf", "axis1"], ["count"], keepdims=1),
        helper.make_node("Max", ["count", "one"], ["count1"]),
        helper.make_node("Div", ["sum", "count1"], ["mean"]),
        helper.make_node("Add", ["tok", "typ"], ["a"]),
        helper.make_node("Add", ["a", "mean"], ["b"]),
        helper.make_node("MatMul", ["b", "w"], ["c"]),
        helper.make_node("Tanh", ["c"], ["last_hidden_state"]),
    ]
    inits = [numpy_helper.from_array(emb, "emb"), numpy_helper.from_array(types, "types"),
             numpy_helper.from_array(w, "w"), numpy_helper.from_array(axes, "axis1"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")]
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                        ["batch", "positions", DIMS])
    graph = helper.make_graph(nodes, "tiny_embedder", _inputs(), [out], inits)
    onnx.save(_model(graph), str(out_path))


def make_zero_model(out_path, vocab_size):
    """An embedding model whose every output is 0, for the all-zero row case."""
    nodes = [helper.make_node("Gather", ["emb", "input_ids"], ["tok"]),
             helper.make_node("Mul", ["tok", "zero"], ["last_hidden_state"])]
    inits = [numpy_helper.from_array(np.ones((vocab_size, DIMS), dtype=np.float32), "emb"),
             numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")]
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                        ["batch", "positions", DIMS])
    graph = helper.make_graph(nodes, "zero_embedder", _inputs(), [out], inits)
    onnx.save(_model(graph), str(out_path))


def make_cross_encoder(out_path, vocab_size, seed=11, with_types=True):
    """score = sum over real tokens of v[id] * (1 + type): one logit per pair, shaped pairs x 1.
    Without type ids (as DistilBERT-style exports have) the weight is 1."""
    rng = np.random.default_rng(seed)
    v = rng.normal(0, 1, (vocab_size,)).astype(np.float32)
    nodes = [
        helper.make_node("Gather", ["v", "input_ids"], ["tok"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["tok", "maskf"], ["a"]),
    ]
    if with_types:
        nodes += [helper.make_node("Cast", ["token_type_ids"], ["typef"], to=TensorProto.FLOAT),
                  helper.make_node("Add", ["typef", "one"], ["weight"]),
                  helper.make_node("Mul", ["a", "weight"], ["b"])]
    else:
        nodes += [helper.make_node("Identity", ["a"], ["b"])]
    nodes += [helper.make_node("ReduceSum", ["b", "axis1"], ["logits"], keepdims=1)]
    inits = [numpy_helper.from_array(v, "v"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")]
    out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 1])
    inputs = _inputs() if with_types else _inputs()[:2]
    graph = helper.make_graph(nodes, "tiny_cross_encoder", inputs, [out], inits)
    onnx.save(_model(graph), str(out_path))


def make_all(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    tok = train_tokenizer(out / "tokenizer.json")
    vocab = tok.get_vocab_size()
    (out / "tokenizer_config.json").write_text(json.dumps({"model_max_length": 512}))
    make_embedding_model(out / "model.onnx", vocab)
    # The Hub repository names its runnable file onnx/model_quantized.onnx.
    (out / "onnx").mkdir(exist_ok=True)
    make_embedding_model(out / "onnx" / "model_quantized.onnx", vocab)
    (out / "zero").mkdir(exist_ok=True)
    make_zero_model(out / "zero" / "model.onnx", vocab)
    (out / "cross-encoder").mkdir(exist_ok=True)
    make_cross_encoder(out / "cross-encoder" / "model.onnx", vocab)
    (out / "cross-encoder" / "tokenizer.json").write_text((out / "tokenizer.json").read_text())
    (out / "cross-encoder-no-types").mkdir(exist_ok=True)
    make_cross_encoder(out / "cross-encoder-no-types" / "model.onnx", vocab, with_types=False)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_fixtures.py OUT_DIR")
    make_all(sys.argv[1])
    # A stamp written last, so a build that was interrupted midway makes the fixtures again.
    pathlib.Path(sys.argv[1], "stamp").write_text("ok\n")
