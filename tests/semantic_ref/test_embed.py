"""embed() against the reference pipeline (tokenizers + onnxruntime, first-token pooling, L2
normalisation) on the same generated model, fetched through a loopback stand-in for the Hub."""

import hashlib
import json
import os
import pathlib

import numpy as np
import pytest
import onnxruntime as ort
from tokenizers import Tokenizer

from conftest import MODEL_ID, run_probe
from test_tokenizer import HURTFUL

QUERY_PREFIX = "Represent this sentence for searching relevant passages: "


def reference_embed(model_dir, texts, is_query=False):
    tok = Tokenizer.from_file(str(model_dir / "tokenizer.json"))
    tok.enable_truncation(512)
    tok.enable_padding(pad_id=0, pad_token="[PAD]")
    sess = ort.InferenceSession(str(model_dir / "onnx" / "model_quantized.onnx"),
                                providers=["CPUExecutionProvider"])
    if is_query:
        texts = [QUERY_PREFIX + t for t in texts]
    rows = []
    for i in range(0, len(texts), 32):
        encs = tok.encode_batch(texts[i:i + 32])
        ids = np.array([e.ids for e in encs], dtype=np.int64)
        mask = np.array([e.attention_mask for e in encs], dtype=np.int64)
        out = sess.run(None, {"input_ids": ids, "attention_mask": mask,
                              "token_type_ids": np.zeros_like(ids)})[0]
        rows.append(out[:, 0, :])
    vecs = np.concatenate(rows).astype(np.float32)
    norms = np.maximum(np.linalg.norm(vecs, axis=1, keepdims=True), 1e-12)
    return vecs / norms


def texts():
    words = open("/usr/share/common-licenses/Apache-2.0", encoding="utf-8").read().split()
    out = list(HURTFUL)
    out += [" ".join(words[i:i + n]) for i, n in zip(range(0, 6000, 97), [3, 40, 200, 700] * 16)]
    return out


def probe_embed(env, items, query=False):
    proc = run_probe(["embed"] + (["--query"] if query else []), items, env=env)
    return np.array(json.loads(proc.stdout)["vectors"], dtype=np.float32).reshape(len(items), 384)


def test_embed_matches_reference_in_both_modes(home, hub, fixtures):
    items = texts()
    assert len(items) > 64  # three batches, the last one partial
    for query in (False, True):
        ours = probe_embed(home, items, query)
        ref = reference_embed(fixtures, items, query)
        assert np.max(np.abs(ours - ref)) <= 1e-5
        assert np.allclose(np.linalg.norm(ours, axis=1), 1.0, atol=1e-5)
    # The query prefix changes the vector of the same text.
    assert not np.allclose(probe_embed(home, ["a text"]), probe_embed(home, ["a text"], True))


def test_first_use_downloads_into_the_cache_and_the_model_dir(home, hub, fixtures):
    probe_embed(home, ["hello"])
    model_dir = pathlib.Path(home["HOME"]) / ".wrenlet" / "models" / "snowflake-arctic-embed-s"
    assert sorted(p.name for p in model_dir.iterdir()) == [
        "model.onnx", "tokenizer.json", "tokenizer_config.json"]
    assert (model_dir / "model.onnx").read_bytes() == (
        fixtures / "onnx" / "model_quantized.onnx").read_bytes()
    repo = pathlib.Path(home["HF_HOME"]) / "hub" / "models--Snowflake--snowflake-arctic-embed-s"
    assert (repo / "refs" / "main").read_text() == hub.COMMIT
    snap = repo / "snapshots" / hub.COMMIT / "onnx" / "model_quantized.onnx"
    assert snap.is_symlink() and snap.resolve().parent == (repo / "blobs").resolve()
    # Timestamps travel with the copy.
    assert int(os.stat(model_dir / "model.onnx").st_mtime) == int(os.stat(snap).st_mtime)
    assert any(r.startswith("/cdn/") for r in hub.requests)  # the redirect was followed

    # Present files are never fetched again, even when tokenizer_config.json is gone.
    (model_dir / "tokenizer_config.json").unlink()
    hub.requests.clear()
    probe_embed(home, ["hello again"])
    assert hub.requests == []


def test_cached_files_are_copied_without_network(home, hub):
    probe_embed(home, ["warm the cache"])
    model_dir = pathlib.Path(home["HOME"]) / ".wrenlet" / "models" / "snowflake-arctic-embed-s"
    for p in model_dir.iterdir():
        p.unlink()
    hub.requests.clear()
    probe_embed(home, ["from the cache"])
    assert hub.requests == []
    assert (model_dir / "model.onnx").exists()


def test_failed_downloads_leave_no_file_under_a_final_name(home, hub):
    model_dir = pathlib.Path(home["HOME"]) / ".wrenlet" / "models" / "snowflake-arctic-embed-s"
    hub_dir = pathlib.Path(home["HF_HOME"]) / "hub"

    hub.status["tokenizer.json"] = 500
    proc = run_probe(["embed"], ["x"], env=home, check=False)
    assert proc.returncode != 0 and "tokenizer.json" in proc.stderr
    # The model came first and stays; the tokenizer is absent, not half there.
    assert sorted(p.name for p in model_dir.iterdir()) == ["model.onnx"]

    del hub.status["tokenizer.json"]
    hub.truncate.add("tokenizer.json")
    proc = run_probe(["embed"], ["x"], env=home, check=False)
    assert proc.returncode != 0
    assert sorted(p.name for p in model_dir.iterdir()) == ["model.onnx"]
    leftovers = [p for p in hub_dir.rglob("*") if "incomplete" in p.name]
    assert leftovers == []

    hub.truncate.clear()
    probe_embed(home, ["now it works"])
    assert (model_dir / "tokenizer.json").exists()


def test_a_damaged_model_file_fails_every_time(home, hub):
    model_dir = pathlib.Path(home["HOME"]) / ".wrenlet" / "models" / "snowflake-arctic-embed-s"
    model_dir.mkdir(parents=True)
    (model_dir / "model.onnx").write_bytes(b"not a model")
    (model_dir / "tokenizer.json").write_text("{}")
    for _ in range(2):
        proc = run_probe(["embed"], ["x"], env=home, check=False)
        assert proc.returncode != 0
    assert hub.requests == []


def test_an_unreachable_hub_is_an_error(home):
    env = dict(home, HF_ENDPOINT="http://127.0.0.1:9")
    proc = run_probe(["embed"], ["x"], env=env, check=False)
    assert proc.returncode != 0 and "Cannot download" in proc.stderr


MODEL_PATH = "onnx/model_quantized.onnx"


def cache_files(home):
    hub_dir = pathlib.Path(home["HF_HOME"]) / "hub"
    return sorted(str(p) for p in hub_dir.rglob("*") if p.is_file() or p.is_symlink())


@pytest.mark.parametrize("fault, message", [
    ("tampered", "SHA-256"),       # the CDN serves other bytes of the same length
    ("short", "X-Linked-Size"),    # an answer complete by its own length, short of the announced one
    ("cut", "Cannot download"),    # the CDN's connection ends before its Content-Length
])
def test_a_large_file_unlike_what_the_hub_announced_is_never_kept(home, hub, fault, message):
    original = hub.files[(MODEL_ID, MODEL_PATH)]
    assert len(original) > 100_000  # served through the redirect that announces its hash
    if fault == "tampered":
        hub.cdn_bytes[MODEL_PATH] = bytes(b ^ 0xFF for b in original[:64]) + original[64:]
    elif fault == "short":
        hub.cdn_bytes[MODEL_PATH] = original[:-4096]
    else:
        hub.truncate.add(MODEL_PATH)
    proc = run_probe(["embed"], ["x"], env=home, check=False)
    assert proc.returncode != 0 and message in proc.stderr, proc.stderr
    model_dir = pathlib.Path(home["HOME"]) / ".wrenlet" / "models" / "snowflake-arctic-embed-s"
    assert not (model_dir / "model.onnx").exists()
    assert cache_files(home) == []

    hub.cdn_bytes.clear()
    hub.truncate.clear()
    probe_embed(home, ["now it works"])
    assert (model_dir / "model.onnx").read_bytes() == original


@pytest.mark.parametrize("form", [
    lambda d: f'W/"{d}"',
    lambda d: f'"{d.upper()}"',
    lambda d: d,
])
def test_the_announced_hash_is_read_in_every_etag_form(home, hub, form):
    hub.linked_etag = form
    probe_embed(home, ["hello"])
    digest = hashlib.sha256(hub.files[(MODEL_ID, MODEL_PATH)]).hexdigest()
    blobs = pathlib.Path(home["HF_HOME"]) / "hub" / "models--Snowflake--snowflake-arctic-embed-s" / "blobs"
    assert (blobs / digest).exists()
