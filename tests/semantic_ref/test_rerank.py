"""rerank() against the reference pipeline on the generated cross-encoder: pair encodings with
their type ids, one score per pair, best first with ties in document order."""

import json
import pathlib
import shutil

import numpy as np
import onnxruntime as ort
from tokenizers import Tokenizer

from conftest import run_probe
from test_tokenizer import HURTFUL, LICENCE


def reference_rerank(model_dir, query, docs):
    tok = Tokenizer.from_file(str(model_dir / "tokenizer.json"))
    tok.enable_truncation(512)
    tok.enable_padding(pad_id=0, pad_token="[PAD]")
    sess = ort.InferenceSession(str(model_dir / "model.onnx"), providers=["CPUExecutionProvider"])
    encs = tok.encode_batch([(query, d) for d in docs])
    feed = {name: np.array([getattr(e, attr) for e in encs], dtype=np.int64)
            for name, attr in (("input_ids", "ids"), ("attention_mask", "attention_mask"),
                               ("token_type_ids", "type_ids"))}
    scores = sess.run(None, feed)[0].reshape(-1)
    order = sorted(range(len(docs)), key=lambda i: -scores[i])
    return order, scores


def test_rerank_matches_reference(home, fixtures):
    target = pathlib.Path(home["HOME"]) / ".wrenlet" / "models" / "cross-encoder"
    shutil.copytree(fixtures / "cross-encoder", target)
    words = LICENCE.split()
    docs = HURTFUL + [" ".join(words[i:i + 700]) for i in range(0, 3000, 600)]
    for query in ("copyright licence", " ".join(words[:600]), "日本語 emoji 😀"):
        got = json.loads(run_probe(["rerank", query], docs, env=home).stdout)
        order, scores = reference_rerank(target, query, docs)
        assert [i for i, _ in got] == order
        assert np.allclose([s for _, s in got], [scores[i] for i in order], rtol=1e-5, atol=1e-4)


def test_rerank_without_files_keeps_document_order(home):
    got = json.loads(run_probe(["rerank", "q"], ["a", "b", "c"], env=home).stdout)
    assert got == [[0, 0.0], [1, 0.0], [2, 0.0]]
