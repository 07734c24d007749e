"""Loopback mesh fixtures: a reference transport node (rnsd) and peers attached to it."""
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
VENV_BIN = Path(sys.executable).parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_transport_config(directory, port, host="127.0.0.1"):
    Path(directory).mkdir(parents=True, exist_ok=True)
    (Path(directory) / "config").write_text(
        "[reticulum]\n  enable_transport = Yes\n  share_instance = No\n  panic_on_interface_error = No\n\n"
        "[logging]\n  loglevel = 2\n\n"
        "[interfaces]\n  [[Loopback Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
        f"    listen_ip = {host}\n    listen_port = {port}\n")


def write_peer_config(directory, port, extra="", host="127.0.0.1"):
    Path(directory).mkdir(parents=True, exist_ok=True)
    (Path(directory) / "config").write_text(
        "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n"
        "[logging]\n  loglevel = 2\n\n"
        "[interfaces]\n" + extra +
        "  [[TCP Transport]]\n    type = TCPClientInterface\n    enabled = yes\n"
        f"    target_host = {host}\n    target_port = {port}\n")
    return directory


def wait_port(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("transport node did not come up on port %d" % port)


class Peer:
    """A long-running peer process that prints JSON lines."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def read(self, key, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("peer exited before reporting " + key)
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            if key in obj:
                return obj
        raise RuntimeError("peer did not report " + key)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run_once(argv, timeout=120, env=None):
    """Runs a one-shot peer and returns its last JSON line."""
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    last = None
    for line in out.stdout.splitlines():
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if "log" not in obj:
            last = obj
    if last is None:
        raise RuntimeError("no result from %s: %s %s" % (argv[:2], out.stdout[-2000:], out.stderr[-2000:]))
    return last


def probe():
    path = os.environ.get("RNS_PROBE")
    if not path:
        build = os.environ.get("WRENLET_BUILD_DIR", str(HERE.parent.parent / "build-rns"))
        path = str(Path(build) / "tests" / "interop" / "rns_probe")
    return [path]


def sites_fetch():
    path = os.environ.get("SITES_FETCH")
    if not path:
        build = os.environ.get("WRENLET_BUILD_DIR", str(HERE.parent.parent / "build"))
        path = str(Path(build) / "tests" / "interop" / "sites_fetch")
    return [path]


def ref_peer():
    return [sys.executable, str(HERE / "ref_peer.py")]
