"""The bookmark import against far-away sites: N bookmarks (5,000 by default) over HOSTS web
sites that each answer 100 ms late (a relay adding --delay each way), imported one at a time and
then several at once (the program's own setting), side by side in the same run.

    .deps/venv/bin/python bench/library/import_bench.py [--build build] [--bookmarks 5000] [--hosts 8]

Run as root under `flock /tmp/wrenlet-netns.lock flock /tmp/wrenlet-cpu.lock`: the sites live in a
network namespace the script makes (documentation addresses 203.0.113.100 onwards, joined to
this machine by a veth pair and nothing else) and removes. Inside it an HTTPS server on its
loopback serves /p/N pages (one certificate for every site address, from an authority made here
and handed to the program through SSL_CERT_FILE: the program fetches web addresses over https),
and bench/rns/delay_relay.py listens on port 443 of every site address in front of it, so the
TLS handshake crosses the delay too. "One at a time" sets WRENLET_IMPORT_FETCHES=1 for the program; "at once" leaves the
program's own numbers (8 fetches, at most 2 to one host). Each import runs in a fresh data
directory, timed from the upload to the summary on the import page.
"""
import argparse
import collections
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import netns_site  # noqa: E402
from wrenlet_harness import Browser, LoopbackHub, Program, Sandbox, free_port_run  # noqa: E402
from test_bookmarks import result_counts, upload, wait_for_result  # noqa: E402

FIRST_SITE = 100

SITE_SERVER = r'''
import http.server, ssl, sys
class Page(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        data = ("<html><head><title>Page %s</title></head><body><p>Text of page %s, far away.</p></body></html>"
                % (name, name)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 8443), Page)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
# The handshake happens in each connection's own thread, not in the one that accepts.
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print("ready", flush=True)
server.serve_forever()
'''


class FarSites:
    """HOSTS site addresses in a namespace, each reached through a delaying relay."""

    def __init__(self, hosts, delay):
        tag = "%d" % (os.getpid() % 100000)
        self.ns, self.host_if, self.site_if = "wrenlet-far-" + tag, "wfh" + tag, "wfs" + tag
        self.addresses = ["203.0.113.%d" % (FIRST_SITE + i) for i in range(hosts)]
        self.procs = []
        self._tmp = tempfile.TemporaryDirectory(prefix="wrenlet-far-")
        self.ca_file = os.path.join(self._tmp.name, "ca.pem")
        try:
            netns_site.make_certificates(self._tmp.name, self.addresses)
            netns_site.make_namespace(self.ns, self.host_if, self.site_if, self.addresses)
            inside = ["ip", "netns", "exec", self.ns]
            self._start(inside + [sys.executable, "-c", SITE_SERVER, os.path.join(self._tmp.name, "site.pem"),
                                  os.path.join(self._tmp.name, "site.key")])
            relay = str(ROOT / "bench" / "rns" / "delay_relay.py")
            self._start(inside + [sys.executable, relay, "0.0.0.0", "443", "127.0.0.1", "8443", str(delay)])
        except Exception:
            self.close()
            raise

    def _start(self, command):
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        if proc.stdout.readline().strip() != "ready":
            raise RuntimeError("did not start: %s" % command)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(5)
        netns_site.remove_namespace(self.ns, self.host_if)
        self._tmp.cleanup()


def bookmark_file(sites, count):
    marks = "".join('<DT><A HREF="https://%s/p/%d">Bookmark %d</A>\n' % (sites.addresses[i % len(sites.addresses)], i, i)
                    for i in range(count))
    return "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n" + marks + "</DL><p>\n"


def timed_import(binary, hub, sites, text, fetches):
    sandbox = Sandbox(hub.url, settings={"semantic_search": "0"})
    sandbox.env["SSL_CERT_FILE"] = sites.ca_file
    if fetches:
        sandbox.env["WRENLET_IMPORT_FETCHES"] = str(fetches)
    program = Program(sandbox, ["--port", str(free_port_run())], binary=binary)
    # The harness reads only standard output; a long run must not stall on a full error pipe.
    errors = collections.deque(maxlen=20)
    threading.Thread(target=lambda: errors.extend(program.proc.stderr), daemon=True).start()
    try:
        program.wait_for_banner()
        b = Browser(program)
        start = time.monotonic()
        status, _ = upload(b, text)
        assert status == 302, status
        page = wait_for_result(b, timeout=7200)
        return time.monotonic() - start, result_counts(page)
    finally:
        program.stop()
        sandbox.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--bookmarks", type=int, default=5000)
    parser.add_argument("--hosts", type=int, default=8)
    parser.add_argument("--delay", type=float, default=0.05, help="seconds the relay adds each way")
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "wrenlet"))
    hub = LoopbackHub()
    sites = FarSites(args.hosts, args.delay)
    try:
        text = bookmark_file(sites, args.bookmarks)
        rows = []
        for name, fetches in (("one at a time", 1), ("at once", None)):
            took, summary = timed_import(binary, hub, sites, text, fetches)
            rows.append((name, took, summary))
            print("%-14s %8.1f s  %6.1f bookmarks/s  %s" % (name, took, args.bookmarks / took, summary), flush=True)
            if "%d fetched" % args.bookmarks not in summary:
                print("  not every bookmark was fetched: this figure is not one of fetching alone", flush=True)
        print("%d bookmarks over %d sites, %d ms each way: at once takes %.3f of one at a time (%.1fx faster)"
              % (args.bookmarks, args.hosts, args.delay * 1000, rows[1][1] / rows[0][1], rows[0][1] / rows[1][1]))
    finally:
        sites.close()
        hub.close()


if __name__ == "__main__":
    main()
