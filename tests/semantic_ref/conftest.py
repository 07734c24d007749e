"""Shared fixtures of the reference comparisons: the probe program and the generated models."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "semantic"))

import make_fixtures  # noqa: E402


def probe_path():
    path = os.environ.get("SEMANTIC_PROBE")
    if not path:
        build = os.environ.get("WRENLET_BUILD_DIR", str(ROOT / "build"))
        path = str(pathlib.Path(build) / "tests" / "semantic" / "semantic_probe")
    if not os.path.exists(path):
        pytest.skip(f"semantic_probe not built at {path}")
    return path


def run_probe(args, payload, env=None, check=True):
    proc = subprocess.run([probe_path(), *args], input=json.dumps(payload), capture_output=True,
                          text=True, env=env, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"semantic_probe {args} failed: {proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory):
    out = tmp_path_factory.mktemp("fixtures")
    make_fixtures.make_all(out)
    return out


class FakeHub:
    """A loopback stand-in for the Hugging Face Hub's resolve endpoint.

    Serves files[(repo, path)] at /{repo}/resolve/main/{path} with the Hub's headers; large files
    answer with a redirect to /cdn/{sha}, as the Hub sends LFS files to its CDN, announcing the
    file's SHA-256 (X-Linked-Etag, written by linked_etag) and size (X-Linked-Size) on the redirect.
    Tests may set status[path] to answer an error, truncate[path] to cut the body short of its
    length, or cdn_bytes[path] to have the CDN serve other bytes (with their own length) than the
    ones announced.
    """

    COMMIT = "0123456789abcdef0123456789abcdef01234567"

    def __init__(self):
        import hashlib
        import http.server
        import threading

        self.files, self.status, self.truncate, self.requests = {}, {}, set(), []
        self.cdn_bytes = {}
        self.linked_etag = lambda digest: f'"{digest}"'
        self._cdn = {}
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                hub.requests.append(self.path)
                if self.path.startswith("/cdn/"):
                    data = hub._cdn.get(self.path[5:])
                    if data is None:
                        return self.send_error(404)
                    for (repo, path), original in hub.files.items():
                        if path in hub.cdn_bytes and hashlib.sha256(original).hexdigest() == self.path[5:]:
                            data = hub.cdn_bytes[path]
                    return self._send(data, self.path[5:])
                parts = self.path.lstrip("/").split("/resolve/main/", 1)
                key = tuple(parts) if len(parts) == 2 else None
                if key is None or key not in hub.files:
                    return self.send_error(404, "Entry not found")
                if key[1] in hub.status:
                    return self.send_error(hub.status[key[1]])
                data = hub.files[key]
                digest = hashlib.sha256(data).hexdigest()
                if len(data) > 100_000:
                    hub._cdn[digest] = data
                    self.send_response(302)
                    self.send_header("Location", f"/cdn/{digest}")
                    self.send_header("X-Repo-Commit", hub.COMMIT)
                    self.send_header("X-Linked-Etag", hub.linked_etag(digest))
                    self.send_header("X-Linked-Size", str(len(data)))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self._send(data, digest, commit=True)

            def _send(self, data, digest, commit=False):
                path = self.path
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("ETag", f'"{digest[:40]}"')
                if commit:
                    self.send_header("X-Repo-Commit", hub.COMMIT)
                self.end_headers()
                if any(path.endswith(t) for t in hub.truncate) or (
                        path.startswith("/cdn/") and hub.truncate and digest in hub._cut_digests()):
                    self.wfile.write(data[: len(data) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def _cut_digests(self):
        import hashlib
        return {hashlib.sha256(d).hexdigest() for (repo, path), d in self.files.items()
                if path in self.truncate}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


MODEL_ID = "Snowflake/snowflake-arctic-embed-s"


@pytest.fixture
def hub(fixtures):
    h = FakeHub()
    for remote, local in (("onnx/model_quantized.onnx", "onnx/model_quantized.onnx"),
                          ("tokenizer.json", "tokenizer.json"),
                          ("tokenizer_config.json", "tokenizer_config.json")):
        h.files[(MODEL_ID, remote)] = (fixtures / local).read_bytes()
    yield h
    h.close()


@pytest.fixture
def home(tmp_path, hub):
    """An environment whose HOME, Hub cache and Hub endpoint are all the test's own."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("HF_") and k not in ("XDG_CACHE_HOME",)}
    env.update(HOME=str(tmp_path / "home"), HF_HOME=str(tmp_path / "hf"), HF_ENDPOINT=hub.url)
    (tmp_path / "home").mkdir()
    return env
