"""Browser bookmark files through the built program: the export that browsers import, and the
import of the files Chromium and Firefox write, run as a background task with its progress page."""
import html.parser
import re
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


# --- import ----------------------------------------------------------------------------------

import os  # noqa: E402
import sqlite3  # noqa: E402
import uuid  # noqa: E402

import netns_site  # noqa: E402
from wrenlet_harness import Browser, Sandbox, start_trusting  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(__file__), "bookmarks")
netns = pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")


def fixture(name, base):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read().replace("{base}", base)


def upload(b, content, kind="bookmarks"):
    """Posts the import page's upload form as a browser does: multipart, with the file and token."""
    if b.token is None:
        b.get("/")
    boundary = "----WrenletTest" + uuid.uuid4().hex
    data = content.encode("utf-8") if isinstance(content, str) else content
    parts = [("_csrf", None, b.token.encode()), ("kind", None, kind.encode()),
             ("bookmarks", "bookmarks.html", data)]
    body = b""
    for name, filename, value in parts:
        disposition = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        body += b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode() + b"\r\n"
        if filename:
            body += b"Content-Type: text/html\r\n"
        body += b"\r\n" + value + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return b._request("POST", "/import", body, {"Content-Type": "multipart/form-data; boundary=" + boundary})


def message(page):
    return re.search(r'<p class="message (?:ok|error)" role="(?:status|alert)"[^>]*>(.*?)</p>', page, re.S).group(1)


def wait_for_result(b, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        page = b.get("/import")[1]
        if 'id="bookmark-result"' in page:
            return page
        time.sleep(0.3)
    raise AssertionError("the bookmark import did not finish: " + page)


def result_counts(page):
    line = page.split('id="bookmark-result">', 1)[1].split("</p>", 1)[0]
    return line


def not_saved(page):
    if 'id="bookmark-not-saved"' not in page:
        return []
    block = page.split('id="bookmark-not-saved">', 1)[1].split("</ul>", 1)[0]
    return [li.split("</li>")[0] for li in block.split("<li>")[1:]]


def pages_of(sandbox):
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    rows = db.execute("SELECT p.id, p.url, p.title, p.note, p.summary FROM pages p ORDER BY p.id").fetchall()
    out = []
    for pid, url, title, note, summary in rows:
        tags = [r[0] for r in db.execute("SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id "
                                         "WHERE pt.page_id = ? ORDER BY t.name", (pid,))]
        out.append({"url": url, "title": title, "note": note, "summary": summary, "tags": tags})
    db.close()
    return out


@pytest.mark.parametrize("content, expected", [
    ("", "Choose a bookmarks file to upload."),
    ("<html><body><a href='https://203.0.113.10/'>x</a></body></html>", "That file is not a browser bookmarks file."),
    ('[{"url": "https://203.0.113.10/"}]', "That file is not a browser bookmarks file."),
    ("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n</DL><p>\n",
     "No bookmarks found in that file."),
    (b"<!DOCTYPE NETSCAPE-Bookmark-file-1>\xff\xfe<DL><p></DL>", "No bookmarks found in that file."),
])
def test_files_that_import_nothing(browser, store, content, expected):
    status, page = upload(browser, content)
    assert status == 200 and message(page) == expected
    assert 'id="bookmark-progress"' not in page and 'id="bookmark-result"' not in page
    assert store.count("pages") == 0


def test_import_page_offers_the_upload(browser):
    page = browser.get("/import")[1]
    assert 'enctype="multipart/form-data"' in page and 'type="file" name="bookmarks"' in page
    assert page.count('name="_csrf"') == 2


def test_upload_without_token_is_refused(app, store):
    """The cookie is sent, the form field is not."""
    b = Browser(app)
    b.get("/")
    boundary = "b0undary"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nbookmarks\r\n--%s--\r\n"
            % (boundary, boundary)).encode()
    status, _ = b._request("POST", "/import", body, {"Content-Type": "multipart/form-data; boundary=" + boundary})
    assert status == 403


@netns
def test_chromium_file(fetching, sandbox, site):
    status, _ = upload(fetching, fixture("chromium.html", site.base))
    assert status == 302
    page = wait_for_result(fetching)
    assert result_counts(page) == "Bookmarks imported: 2 fetched, 1 saved without fetching, 0 refused, 0 invalid."
    assert not_saved(page) == []
    pages = pages_of(sandbox)
    assert [p["url"] for p in pages] == [site.base + "/garden", site.base + "/compost", site.base + "/blocked"]
    assert pages[0]["title"] == "Garden tools for small plots" and pages[0]["tags"] == []
    assert pages[1]["title"] == "Compost heaps" and pages[1]["tags"] == ["reading"]
    # the site that refuses automated access is kept from its bookmark
    assert pages[2]["title"] == "Shy & private site"


@netns
def test_firefox_file(fetching, sandbox, site):
    upload(fetching, fixture("firefox.html", site.base))
    page = wait_for_result(fetching)
    assert result_counts(page) == "Bookmarks imported: 2 fetched, 1 saved without fetching, 0 refused, 1 invalid."
    assert not_saved(page) == ["place:sort=8&amp;maxResults=10 \u2014 not a web address"]
    pages = {p["url"]: p for p in pages_of(sandbox)}
    help_page = pages[site.base + "/help"]
    assert help_page["title"] == "Get Help" and help_page["tags"] == ["mozilla firefox"]
    garden = pages[site.base + "/garden"]
    assert garden["title"] == "Garden tools for small plots"
    assert garden["note"] == "A guide to hand tools & compost beds" and garden["tags"] == ["outdoor", "tools"]
    assert pages[site.base + "/compost"]["tags"] == ["soil"]
    assert pages[site.base + "/compost"]["note"] == "Layers of green & brown \u2014 slowly"


@netns
def test_nested_folders_become_tags(fetching, sandbox, site):
    upload(fetching, fixture("nested.html", site.base))
    page = wait_for_result(fetching)
    assert result_counts(page) == "Bookmarks imported: 0 fetched, 3 saved without fetching, 0 refused, 0 invalid."
    pages = {p["url"]: p for p in pages_of(sandbox)}
    deep = pages[site.base + "/deep"]
    assert deep["tags"] == ["deep", "extra", "mesh  radio", "projects"]
    assert deep["note"] == "In three folders" and deep["summary"] == "In three folders"
    assert pages[site.base + "/top"]["tags"] == []
    tags_page = fetching.get("/tags")[1]
    assert "projects</a> (2)" in tags_page and "empty" not in tags_page


@netns
def test_hostile_file(fetching, sandbox, site):
    upload(fetching, fixture("hostile.html", site.base))
    page = wait_for_result(fetching)
    assert result_counts(page) == "Bookmarks imported: 0 fetched, 1 saved without fetching, 2 refused, 4 invalid."
    reasons = not_saved(page)
    assert len(reasons) == 6 and "<script>alert" not in page
    assert any(r.startswith("javascript:alert(document.cookie) \u2014 ") for r in reasons)
    assert any(r.startswith("http://127.0.0.1:1/admin \u2014 URL resolves to blocked address") for r in reasons)
    pages = pages_of(sandbox)
    assert [p["url"] for p in pages] == [site.base + "/missing-hostile"]
    assert pages[0]["title"] == "<script>alert(2)</script> title"
    listed = fetching.get("/pages")[1]
    assert "&lt;script&gt;alert(2)&lt;/script&gt; title" in listed and "<script>alert(" not in listed


@netns
def test_progress_while_running_and_one_import_at_a_time(fetching, sandbox, site):
    # addresses routed into the namespace where no host answers: each waits for the
    # neighbour lookup to fail, then is kept from its bookmark
    marks = "".join('<DT><A HREF="https://%s/">Silent %s</A>\n' % (a, a.split(".")[-1])
                    for a in netns_site.SILENT_ADDRESSES)
    text = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n" + marks + "</DL><p>\n"
    assert upload(fetching, text)[0] == 302
    page = fetching.get("/import")[1]
    assert 'id="bookmark-progress"' in page, page
    assert re.search(r"Importing [1-4] of 4\u2026</p><progress value=\"[0-3]\" max=\"4\"></progress>", page)
    assert '<meta http-equiv="refresh" content="2; url=/import">' in page
    status, busy = upload(fetching, text)
    assert status == 200 and message(busy) == "An import is already running."
    page = wait_for_result(fetching, timeout=180)
    assert result_counts(page) == "Bookmarks imported: 0 fetched, 4 saved without fetching, 0 refused, 0 invalid."
    assert 'http-equiv="refresh"' not in page
    assert [p["title"] for p in pages_of(sandbox)] == ["Silent 50", "Silent 51", "Silent 52", "Silent 53"]


@netns
def test_round_trip_through_our_own_file(sandbox, hub, site):
    first = start_trusting(sandbox, site.ca_file)
    store = Store(sandbox)
    try:
        # addresses the site does not serve, so the import keeps the file's own titles
        store.add(site.base + "/one", "Caf\u00e9 & <friends>", note='note "one"', tags=["mesh", "slow web"])
        store.add(site.base + "/two", "Two", note="", tags=[])
        store.add(site.base + "/three?x=1&y=2", "Three \u2603", note="third", tags=["mesh"])
        exported = fetch(first, "/export/bookmarks")[2]
    finally:
        first.stop()
    other = Sandbox(hub.url)
    second = None
    try:
        second = start_trusting(other, site.ca_file)
        b = Browser(second)
        assert upload(b, exported)[0] == 302
        page = wait_for_result(b)
        assert result_counts(page) == "Bookmarks imported: 0 fetched, 3 saved without fetching, 0 refused, 0 invalid."
        strip = [{k: p[k] for k in ("url", "title", "note", "tags")} for p in pages_of(sandbox)]
        assert [{k: p[k] for k in ("url", "title", "note", "tags")} for p in pages_of(other)] == strip
    finally:
        if second:
            second.stop()
        other.cleanup()


def test_malformed_multipart_body_is_refused(app, store):
    b = Browser(app)
    b.get("/")
    for body in (b"no delimiter at all", b"--b0undary\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nx"):
        status, page = b._request("POST", "/import", body, {"Content-Type": "multipart/form-data; boundary=b0undary"})
        assert status == 400 and "Malformed multipart body" in page
    assert store.count("pages") == 0


@netns
def test_a_page_already_saved_keeps_its_note_and_tags(fetching, sandbox, site):
    store = Store(sandbox)
    store.add(site.base + "/garden", "Old title", note="mine", tags=["keep"])
    store.add(site.base + "/gone", "Old gone", note="also mine", tags=["keep"])
    text = ('<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n<DT><A HREF="%s/garden" TAGS="new">Garden</A>\n'
            '<DT><A HREF="%s/gone" TAGS="new">Gone</A>\n</DL><p>\n' % (site.base, site.base))
    upload(fetching, text)
    page = wait_for_result(fetching)
    assert result_counts(page) == "Bookmarks imported: 1 fetched, 1 saved without fetching, 0 refused, 0 invalid."
    pages = {p["url"]: p for p in pages_of(sandbox)}
    garden, gone = pages[site.base + "/garden"], pages[site.base + "/gone"]
    assert garden["note"] == "mine" and garden["tags"] == ["keep", "new"]
    assert garden["title"] == "Garden tools for small plots"
    # a page that cannot be fetched now keeps everything it had, and gains the file's tags
    assert gone["note"] == "also mine" and gone["title"] == "Old gone" and gone["tags"] == ["keep", "new"]
