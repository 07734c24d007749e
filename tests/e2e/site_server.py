"""A small HTTPS site for the end-to-end tests, run inside a network namespace the test made.

Usage: site_server.py ADDRESS PORT CERT KEY
"""
import html
import http.server
import os
import ssl
import sys
import time
import urllib.parse

import walls

PAGES = {
    "/garden": (200, """<html><head><title>Garden tools for small plots</title>
<meta name="description" content="A guide to the hand tools a small vegetable plot needs."></head>
<body><nav>menu</nav><h1>Garden tools</h1><p>Spades, forks and a good hoe are enough for compost beds.</p>
<a href="/compost">Compost heaps explained</a> <a href="/rakes">Rakes for leaves</a>
<a href="https://elsewhere.example/x">Off-site compost link</a></body></html>"""),
    "/compost": (200, "<html><head><title>Compost heaps</title></head><body>Layers of green and brown.</body></html>"),
    "/hostile": (200, """<html><head><title>Evil &lt;script&gt;alert(1)&lt;/script&gt; title</title></head>
<body>mulch <a href="/x">&lt;img src=x onerror=alert(2)&gt; mulch label</a></body></html>"""),
    "/blocked": (403, "<html><body>Forbidden</body></html>"),
    "/challenge": (200, "<html><head><title>Just a moment...</title></head><body>Checking your browser</body></html>"),
    "/moved": (302, "/compost"),
    "/echo2": (200, "<html><head><title>Echo two</title></head><body>An echo of an echo.</body></html>"),
    # 900 KB of nested inline elements: a page made to exhaust a parser.
    "/deep": (200, "<html><head><title>Deep</title></head><body>" + "<q>" * 300000 + "</body></html>"),
    "/words": (200, """<html><head><title>Notes from the workbench</title></head>
<body><p>Run node.js on example.com, and C# too: version 1.2.3 (see section 5.2). Don't e-mail me
about the wi-fi; it’s fine.</p></body></html>"""),
}
PAGES.update(walls.PAGES)

# Declared length and pace of the trickling page: far more than its deadline lets through.
TRICKLE_LENGTH = 100000
TRICKLE_BYTES_PER_SECOND = 2

# How long each /pause/NAME page waits before it answers: a site slow enough that an import of a
# few dozen of its pages can be stopped part-way.
PAUSE_SECONDS = 0.5

# Trickled out in SLOW_PIECES pieces, one every SLOW_PAUSE seconds: a page that takes about 12 s.
SLOW_PAGE = ("<html><head><title>Slow but steady</title></head><body>" + "tortoise " * 200 + "</body></html>").encode()
SLOW_PIECES = 24
SLOW_PAUSE = 0.5


# Where the switched pages read their status: the directory of the site's certificate.
STATE_DIR = None


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/switch/"):
            return self._switched(self.path[len("/switch/"):])
        if self.path == "/slow":
            return self._slow()
        if self.path == "/trickle":
            return self._trickle()
        if self.path.startswith("/redirect?"):
            # Sends the fetcher wherever the query's "to" says.
            target = urllib.parse.parse_qs(self.path.split("?", 1)[1]).get("to", ["/"])[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/pause/"):
            return self._pause()
        if self.path.split("?", 1)[0] == "/index.php":
            return self._wiki()
        status, content = PAGES.get(self.path, (404, "<html><body>not here</body></html>"))
        self.send_response(status)
        if status in (301, 302):
            self.send_header("Location", content)
            content = ""
        self.send_header("Content-Type", "text/html; charset=utf-8")
        data = content.encode()
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _switched(self, name):
        """A page whose status the test sets: the number in the file "status-NAME" beside the
        certificate, 503 while there is none. With 200 it is a page about NAME."""
        status = 503
        if name.isalnum():
            try:
                with open("%s/status-%s" % (STATE_DIR, name)) as f:
                    status = int(f.read().strip())
            except (OSError, ValueError):
                pass
        if status == 200:
            data = ("<html><head><title>Switched page %s</title></head><body><p>The %s page says lantern%s.</p>"
                    "</body></html>" % (name, name, name)).encode()
        else:
            data = b"<html><body>not now</body></html>"
        self._send_html(status, data)

    def _send_html(self, status, data):
        """Answers with status and the HTML page data."""
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _wiki(self):
        """A wiki that names its pages by the whole query, as "?PageName": each page says which
        query it was asked for, exactly as it arrived."""
        name = html.escape(self.path.partition("?")[2] or "Main page")
        data = ("<html><head><title>Wiki: %s</title></head><body><p>The wiki page asked for as %s.</p></body></html>"
                % (name, name)).encode()
        self._send_html(200, data)

    def _pause(self):
        """A page named by the rest of its path, sent after PAUSE_SECONDS."""
        time.sleep(PAUSE_SECONDS)
        name = html.escape(self.path[len("/pause/"):])
        data = ("<html><head><title>Paused %s</title></head><body><p>Waited for %s.</p></body></html>"
                % (name, name)).encode()
        self._send_html(200, data)

    def _slow(self):
        """Slow but finished: the whole page in about 12 s."""
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(SLOW_PAGE)))
        self.end_headers()
        size = -(-len(SLOW_PAGE) // SLOW_PIECES)
        for at in range(0, len(SLOW_PAGE), size):
            self.wfile.write(SLOW_PAGE[at:at + size])
            self.wfile.flush()
            time.sleep(SLOW_PAUSE)

    def _trickle(self):
        """Always fast enough for a speed floor of 1 byte a second, never finished."""
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(TRICKLE_LENGTH))
        self.end_headers()
        try:
            for _ in range(TRICKLE_LENGTH // TRICKLE_BYTES_PER_SECOND):
                self.wfile.write(b"a" * TRICKLE_BYTES_PER_SECOND)
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            pass  # the fetcher gave up

    def log_message(self, *args):
        pass


def main():
    address, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    global STATE_DIR
    STATE_DIR = os.path.dirname(os.path.abspath(cert))
    server = http.server.ThreadingHTTPServer((address, port), Site)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
