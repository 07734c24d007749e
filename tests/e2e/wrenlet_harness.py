"""Runs the built program as a user would, but sealed off from everything beyond loopback.

Every run gets a fresh HOME, an RNS_CONFIG_DIR whose only interface is a TCP client aimed at
127.0.0.1, transport settings stored to match it, and HF_ENDPOINT pointing at a loopback server.
"""
import http.server
import os
import queue
import random
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

WRENLET_BIN = os.environ.get("WRENLET_BIN", os.path.join(os.path.dirname(__file__), "../../build/wrenlet"))


def port_is_free(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def free_port_run(length=20):
    """A first port such that `length` ports from it are all free on 127.0.0.1."""
    for _ in range(200):
        start = random.randint(20000, 60000 - length)
        if all(port_is_free(p) for p in range(start, start + length)):
            return start
    raise RuntimeError("no run of free ports")


class LoopbackHub:
    """Stands in for the model hub on 127.0.0.1: serves files[(repo, path)] at
    /{repo}/resolve/main/{path} with the hub's commit and ETag headers, 404 for anything else.
    Every request path is kept in requests. After hold() it goes silent: requests are read but
    left unanswered until release(). After stall(n) it sends the headers and the first n bytes of
    each file, then waits for release() before the rest."""

    COMMIT = "0123456789abcdef0123456789abcdef01234567"

    def __init__(self):
        import hashlib
        hub = self
        self.files = {}
        self.requests = []
        self._answering = threading.Event()
        self._answering.set()
        self._stall_after = None
        self._resumed = threading.Event()
        self._resumed.set()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hub.requests.append(self.path)
                hub._answering.wait()
                parts = self.path.lstrip("/").split("/resolve/main/", 1)
                data = hub.files.get(tuple(parts)) if len(parts) == 2 else None
                if data is None:
                    return self.send_error(404, "Entry not found")
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("ETag", '"%s"' % hashlib.sha256(data).hexdigest())
                self.send_header("X-Repo-Commit", hub.COMMIT)
                self.end_headers()
                stall = hub._stall_after
                if stall is not None and stall < len(data):
                    self.wfile.write(data[:stall])
                    self.wfile.flush()
                    hub._resumed.wait()
                    data = data[stall:]
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hold(self):
        self._answering.clear()

    def stall(self, after):
        self._stall_after = after
        self._resumed.clear()

    def release(self):
        self._answering.set()
        self._stall_after = None
        self._resumed.set()

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


MESH_CONFIG = """[reticulum]
  enable_transport = False
  share_instance = No

[logging]
  loglevel = 4

[interfaces]
  [[TCP Transport]]
    type = TCPClientInterface
    enabled = yes
    target_host = 127.0.0.1
    target_port = {port}
"""


class Sandbox:
    """A HOME, a mesh configuration directory and the environment for one program run."""

    def __init__(self, hub_url, transport_port=None, settings=None):
        self._tmp = tempfile.TemporaryDirectory(prefix="wrenlet-e2e-")
        self.root = self._tmp.name
        self.home = os.path.join(self.root, "home")
        self.rns_dir = os.path.join(self.root, "rns")
        os.makedirs(self.home)
        os.makedirs(self.rns_dir)
        # Nothing listens there unless a test starts a transport node.
        self.transport_port = transport_port or free_port_run(1)
        with open(os.path.join(self.rns_dir, "config"), "w") as f:
            f.write(MESH_CONFIG.format(port=self.transport_port))
        values = {"transport_host": "127.0.0.1", "transport_port": str(self.transport_port)}
        values.update(settings or {})
        self.store_settings(values)
        self.env = dict(os.environ)
        self.env.update({"HOME": self.home, "RNS_CONFIG_DIR": self.rns_dir, "HF_ENDPOINT": hub_url,
                         "HF_HOME": os.path.join(self.root, "hf")})

    @property
    def data_dir(self):
        return os.path.join(self.home, ".wrenlet")

    def store_settings(self, values):
        os.makedirs(self.data_dir, exist_ok=True)
        db = sqlite3.connect(os.path.join(self.data_dir, "index.db"))
        db.execute("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)")
        for key, value in values.items():
            db.execute("INSERT INTO settings (key, value) VALUES (?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value", (key, value))
        db.commit()
        db.close()

    def setting(self, key):
        db = sqlite3.connect(os.path.join(self.data_dir, "index.db"))
        try:
            row = db.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
        finally:
            db.close()
        return row[0] if row else None

    def cleanup(self):
        self._tmp.cleanup()


class Program:
    """One running wrenlet; its standard output is collected line by line."""

    def __init__(self, sandbox, args=(), cwd=None, binary=None):
        self.sandbox = sandbox
        self.proc = subprocess.Popen([binary or WRENLET_BIN, *args], env=sandbox.env, cwd=cwd or sandbox.root,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()
        self.port = None

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, predicate, timeout=20):
        """The first output line (seen before or arriving within timeout) that satisfies predicate."""
        for line in self.seen:
            if predicate(line):
                return line
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no such line within %ss; output so far: %r" % (timeout, self.seen))
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("program ended (status %s); output: %r; errors: %s"
                                     % (self.proc.wait(), self.seen, self.proc.stderr.read()))
            self.seen.append(line)
            if predicate(line):
                return line

    def wait_for_banner(self, timeout=30):
        line = self.wait_for(lambda l: l.startswith("Open http://"), timeout)
        self.port = int(line.split(":")[2].split(" ")[0])
        return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def raw(self, request_bytes, timeout=10):
        """Sends raw bytes to the gateway and returns everything it answers."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(request_bytes)
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            chunks = []
            while True:
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    break
                if not data:
                    break
                chunks.append(data)
        return b"".join(chunks)


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body.decode("utf-8", "replace")


class Browser:
    """Talks to a running program as a browser would: keeps the CSRF cookie, sends it back, and
    puts the token in every form it posts."""

    def __init__(self, program):
        self.program = program
        self.token = None
        self.timeout = 60  # seconds to wait for each answer

    def _request(self, method, path, body=None, headers=None):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=self.timeout)
        hdrs = {"Host": "localhost:%d" % self.program.port}
        if self.token:
            hdrs["Cookie"] = "_csrf=" + self.token
        hdrs.update(headers or {})
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        text = resp.read().decode("utf-8")
        cookie = resp.getheader("Set-Cookie") or ""
        if cookie.startswith("_csrf="):
            self.token = cookie.split("=", 1)[1].split(";", 1)[0]
        conn.close()
        return resp.status, text

    def get(self, path):
        return self._request("GET", path)

    def post(self, path, fields):
        import urllib.parse
        if self.token is None:
            self.get("/")
        data = urllib.parse.urlencode(dict(fields, _csrf=self.token)).encode()
        return self._request("POST", path, data, {"Content-Type": "application/x-www-form-urlencoded"})

    def post_pairs(self, path, pairs):
        """Posts a form given as (name, value) pairs, so that a name may repeat (checkboxes)."""
        import urllib.parse
        if self.token is None:
            self.get("/")
        data = urllib.parse.urlencode(list(pairs) + [("_csrf", self.token)]).encode()
        return self._request("POST", path, data, {"Content-Type": "application/x-www-form-urlencoded"})


def start_browser(run, sandbox, settings=None):
    """Stores settings (if any), starts the program through the run fixture and returns a Browser on it."""
    if settings:
        sandbox.store_settings(settings)
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    return Browser(p)


def start_trusting(sandbox, ca_file):
    """Starts the program trusting ca_file's certificate authority, without semantic search.
    The caller stops it."""
    sandbox.env["SSL_CERT_FILE"] = ca_file
    sandbox.store_settings({"semantic_search": "0"})
    p = Program(sandbox, ["--port", str(free_port_run())])
    try:
        p.wait_for_banner()
    except Exception:
        p.stop()
        raise
    return p
