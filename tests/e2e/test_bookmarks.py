"""Browser bookmark files through the built program: the export that browsers import, and the
import of the files Chromium and Firefox write, run as a background task with its progress page."""
import html.parser
import http.client
import time

import pytest

from test_library import Store, browser, store  # noqa: F401 (fixtures)


def fetch(program, path):
    conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=60)
    conn.request("GET", path, headers={"Host": "localhost"})
    resp = conn.getresponse()
    body = resp.read().decode("utf-8")
    headers = dict(resp.getheaders())
    conn.close()
    return resp.status, headers, body


class BookmarkReader(html.parser.HTMLParser):
    """Reads a bookmark file the way a browser's importer does: each A with its attributes and
    text, and the DD text after it."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.marks = []
        self.lists = 0
        self._in = None

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.marks.append({"attrs": dict(attrs), "title": "", "desc": None})
            self._in = "title"
        elif tag == "dd":
            self.marks[-1]["desc"] = ""
            self._in = "desc"
        elif tag == "dl":
            self.lists += 1
        elif tag == "dt":
            self._in = None

    def handle_endtag(self, tag):
        if tag == "a":
            self._in = None

    def handle_data(self, data):
        if self._in == "title":
            self.marks[-1]["title"] += data
        elif self._in == "desc":
            self.marks[-1]["desc"] += data


def read_bookmarks(text):
    r = BookmarkReader()
    r.feed(text)
    r.close()
    return r


def test_bookmark_export_of_an_empty_store(app):
    status, headers, body = fetch(app, "/export/bookmarks")
    assert status == 200
    assert headers["Content-Disposition"] == "attachment; filename=wrenlet-bookmarks.html"
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert body.startswith("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n")
    assert '<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">' in body
    assert "<TITLE>Bookmarks</TITLE>" in body and "<H1>Bookmarks</H1>" in body
    assert read_bookmarks(body).marks == [] and body.count("<DL><p>") == 1


def test_bookmark_export_of_a_filled_store(app, store, browser):
    store.add("https://example.org/caf\u00e9", "Caf\u00e9 <script>alert(1)</script>", note='say "hi" & <b>bye</b>',
              tags=["mesh", "slow web"])
    store.add('https://example.org/q?a=1&b="2"', "", note="")
    page = browser.get("/pages")[1]
    assert '<a href="/export/bookmarks">' in page
    status, headers, body = fetch(app, "/export/bookmarks")
    assert "<script>" not in body and "<b>" not in body
    r = read_bookmarks(body)
    assert r.lists == 1
    first, second = r.marks
    assert first["attrs"]["href"] == "https://example.org/caf\u00e9"
    assert first["title"] == "Caf\u00e9 <script>alert(1)</script>"
    assert first["desc"].strip() == 'say "hi" & <b>bye</b>'
    assert first["attrs"]["tags"] == "mesh,slow web"
    expected = int(time.mktime(time.strptime("2026-03-01T10:00:00", "%Y-%m-%dT%H:%M:%S")))
    assert first["attrs"]["last_modified"] == str(expected)
    assert second["attrs"]["href"] == 'https://example.org/q?a=1&b="2"'
    # a page without a title is listed by its address; no tags, no description
    assert second["title"] == second["attrs"]["href"] and "tags" not in second["attrs"] and second["desc"] is None
