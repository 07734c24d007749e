"""Sites that try to stall the fetcher, to exhaust its HTML parser, to confuse the address a page is
stored under, or to lead it into the owner's machine, through the built program and the namespace
site."""
import os
import socket
import sqlite3
import threading
import time
import urllib.parse

import pytest

import netns_site

pytestmark = pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")


def test_trickling_site_ends_at_the_deadline(browser, site):
    # 100,000 bytes declared, 2 a second: above the speed floor, and hours from the end.
    browser.timeout = 120
    start = time.monotonic()
    status, page = browser.post("/add", {"url": site.base + "/trickle"})
    took = time.monotonic() - start
    assert status == 200
    assert ("Error: could not fetch or index that URL. Response too slow: not complete within 60 seconds "
            "from https://203.0.113.10/trickle") in page, page[-400:]
    assert 59 <= took < 75, took
    assert "0 pages indexed" in browser.get("/?q=anything")[1]


def test_address_reported_stored_and_tagged_agree(browser, site, sandbox):
    # The "/" hid the ";x" parameters from the first normalisation and not from the second.
    status, page = browser.post("/add", {"url": site.base + "/echo2;x/", "tags": "Echo, Two"})
    assert status == 200
    assert "Indexed: https://203.0.113.10/echo2</p>" in page, page[-400:]
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    try:
        rows = db.execute("SELECT p.url, p.title, group_concat(t.name, ',') FROM pages p "
                          "LEFT JOIN page_tags pt ON pt.page_id = p.id LEFT JOIN tags t ON t.id = pt.tag_id "
                          "GROUP BY p.id").fetchall()
    finally:
        db.close()
    assert [(url, title, sorted(tags.split(","))) for url, title, tags in rows] == \
        [("https://203.0.113.10/echo2", "Echo two", ["echo", "two"])]


class Listener:
    """A service on all IPv4 interfaces of this machine that counts the connections it gets."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("0.0.0.0", 0))
        self.sock.listen()
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 21\r\n\r\n<title>secret</title>")
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()


def test_redirect_to_this_machines_own_address_is_refused(browser, site):
    listener = Listener()
    try:
        own = "http://%s:%d/secret" % (netns_site.HOST_ADDRESS, listener.port)
        status, page = browser.post("/add", {"url": site.base + "/redirect?to=" + urllib.parse.quote(own, safe="")})
        assert status == 200
        assert "Error: URL resolves to blocked address: 203.0.113.1" in page, page[-400:]
        assert listener.connections == 0
    finally:
        listener.close()
    assert "0 pages indexed" in browser.get("/?q=secret")[1]


def test_deeply_nested_page_is_refused_and_the_program_goes_on(browser, site, sandbox):
    # The page that used to end the process: 300,000 nested <q>, 900 KB.
    refusal = "Page nesting too deep: more than 400 elements open inside each other"
    started = time.monotonic()
    status, page = browser.post("/add", {"url": site.base + "/deep"})
    assert status == 200 and "Error: could not fetch or index that URL. " + refusal in page, page[-400:]
    assert time.monotonic() - started < 2

    browser.get("/bookmark")  # makes the token
    token = sandbox.setting("bookmark_token")
    assert browser.get("/bookmark?token=%s&url=%s" % (token, urllib.parse.quote(site.base + "/deep"))) == \
        (200, "error: " + refusal)

    started = time.monotonic()
    status, page = browser.post("/add", {"url": site.base + "/compost"})
    assert status == 200 and "Indexed: https://203.0.113.10/compost" in page
    assert time.monotonic() - started < 2
    assert browser.program.proc.poll() is None
    page = browser.get("/?q=layers")[1]
    assert "Compost heaps" in page and "1 pages indexed" in page
