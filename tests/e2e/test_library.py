"""The library and the tag pages through the built program: the list, bulk delete and retag, the
edit form, single deletes, and browsing by tag. Pages are written straight into the store, as a
save through the pipeline would leave them, so no site needs to answer."""
import os
import re
import sqlite3

import pytest

from wrenlet_harness import Browser


class Store:
    def __init__(self, sandbox):
        self.path = os.path.join(sandbox.data_dir, "index.db")

    def _db(self):
        db = sqlite3.connect(self.path, timeout=10)
        db.execute("PRAGMA foreign_keys = ON")
        return db

    def add(self, url, title="", note="", tags=(), summary=""):
        db = self._db()
        cur = db.execute("INSERT INTO pages (url, title, body, note, summary, last_modified) "
                         "VALUES (?, ?, 'body text', ?, ?, '2026-03-01T10:00:00')", (url, title, note, summary))
        page_id = cur.lastrowid
        for name in tags:
            db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", (name,))
            tag_id = db.execute("SELECT id FROM tags WHERE name = ?", (name,)).fetchone()[0]
            db.execute("INSERT INTO page_tags (page_id, tag_id) VALUES (?, ?)", (page_id, tag_id))
        db.commit()
        db.close()
        return page_id

    def add_many(self, n, tags=()):
        return [self.add("https://example.org/%d" % i, "Page %d" % i, tags=tags) for i in range(1, n + 1)]

    def tags_of(self, page_id):
        db = self._db()
        rows = db.execute("SELECT t.name FROM tags t JOIN page_tags pt ON pt.tag_id = t.id WHERE pt.page_id = ? "
                          "ORDER BY t.name", (page_id,)).fetchall()
        db.close()
        return [r[0] for r in rows]

    def all_tags(self):
        db = self._db()
        rows = db.execute("SELECT name FROM tags ORDER BY name").fetchall()
        db.close()
        return [r[0] for r in rows]

    def page(self, page_id):
        db = self._db()
        row = db.execute("SELECT url, title, note, summary FROM pages WHERE id = ?", (page_id,)).fetchone()
        db.close()
        return row

    def count(self, table):
        db = self._db()
        n = db.execute("SELECT COUNT(*) FROM " + table).fetchone()[0]
        db.close()
        return n


@pytest.fixture
def store(app, sandbox):
    return Store(sandbox)


@pytest.fixture
def browser(app):
    b = Browser(app)
    b.get("/")
    return b


def checked_ids(page):
    return [int(x) for x in re.findall(r'name="ids" value="(\d+)"', page)]


# --- the list -------------------------------------------------------------------------------

def test_list_shows_newest_first_with_form_script_and_links(browser, store):
    first = store.add("https://example.org/a", "Alpha <page>", note="why & how", tags=["mesh", "art"])
    second = store.add("https://example.org/b", "Beta")
    status, page = browser.get("/pages")
    assert status == 200
    assert "<h1>indexed pages (2)</h1>" in page
    assert checked_ids(page) == [second, first]
    assert "Alpha &lt;page&gt;" in page and "<em>why &amp; how</em>" in page
    # tags ascending, each a link to its page
    assert '<a href="/tags/art">[art]</a> <a href="/tags/mesh">[mesh]</a>' in page
    assert '<a href="https://example.org/a" rel="noreferrer noopener">https://example.org/a</a>' in page
    assert '<a href="/edit/%d">edit</a> <a href="/delete/%d">remove</a>' % (first, first) in page
    assert 'name="_csrf"' in page and 'id="select-all"' in page and 'id="bulk-delete"' in page
    assert '<option value="add">add tags</option><option value="replace">replace tags</option>' in page
    assert "Delete " in page and "selected page" in page and "confirm(" in page
    assert '<a href="/export">export</a>' in page and '<a href="/import">import</a>' in page
    assert 'class="pagination"' not in page


def test_msg_is_escaped(browser, store):
    page = browser.get("/pages?msg=%3Cb%3Ex%3C/b%3E")[1]
    assert '<p class="message ok" role="status">&lt;b&gt;x&lt;/b&gt;</p>' in page
    assert "<b>x</b>" not in page


def test_second_screen_holds_the_51st_to_100th(browser, store):
    ids = store.add_many(120)
    newest_first = ids[::-1]
    page1 = browser.get("/pages")[1]
    page2 = browser.get("/pages?p=2")[1]
    assert checked_ids(page1) == newest_first[:50]
    assert checked_ids(page2) == newest_first[50:100]
    assert "page 2 of 3" in page2 and 'href="/pages?p=1"' in page2 and 'href="/pages?p=3"' in page2


def test_exactly_fifty_pages_have_no_pagination_line(browser, store):
    store.add_many(50)
    page = browser.get("/pages")[1]
    assert len(checked_ids(page)) == 50 and 'class="pagination"' not in page


# --- bulk actions -----------------------------------------------------------------------------

def test_bulk_with_nothing_ticked_changes_nothing(browser, store):
    page_id = store.add("https://example.org/a", "A", tags=["keep"])
    for action in ("delete", "retag"):
        status, _ = browser.post_pairs("/pages/bulk", [("action", action), ("bulk_tags", "x"),
                                                      ("tag_mode", "replace")])
        assert status == 302
    assert store.page(page_id) is not None and store.tags_of(page_id) == ["keep"]


@pytest.mark.parametrize("bad", ["x", "1.0", "", "0x1", "1 2"])
def test_a_non_integer_id_changes_nothing_at_all(browser, store, bad):
    a = store.add("https://example.org/a", "A", tags=["t"])
    b = store.add("https://example.org/b", "B", tags=["t"])
    for action in ("delete", "retag"):
        ids = [("ids", str(a)), ("ids", bad or " "), ("ids", str(b))]
        status, page = browser.post_pairs("/pages/bulk", ids + [("action", action), ("bulk_tags", "new"),
                                                                ("tag_mode", "replace")])
        assert status == 400, (action, bad)
    assert store.count("pages") == 2 and store.tags_of(a) == ["t"] and store.all_tags() == ["t"]


def test_bulk_delete_removes_pages_links_and_orphaned_tags(browser, store):
    a = store.add("https://example.org/a", "A", tags=["only-a", "shared"])
    b = store.add("https://example.org/b", "B", tags=["shared"])
    c = store.add("https://example.org/c", "C", tags=["only-c"])
    db = sqlite3.connect(store.path)
    db.execute("INSERT INTO links (page_id, url, label) VALUES (?, 'https://x.org/', 'x')", (a,))
    db.commit()
    db.close()
    # ids with white space and a sign still count; an id without a page deletes nothing
    status, _ = browser.post_pairs("/pages/bulk", [("ids", " +%d " % a), ("ids", str(c)), ("ids", "9999"),
                                                   ("action", "delete")])
    assert status == 302
    assert store.page(a) is None and store.page(c) is None and store.page(b) is not None
    assert store.count("links") == 0
    assert store.all_tags() == ["shared"]
    assert "only-a" not in browser.get("/tags")[1]


@pytest.mark.parametrize("mode, typed, before, after", [
    ("add", "Mesh, solarpunk,, mesh", ["art"], ["art", "mesh", "solarpunk"]),
    ("replace", " A , b,,c ", ["art"], ["a", "b", "c"]),
    ("add", "", ["art"], ["art"]),
    ("replace", "", ["art"], ["art"]),
    ("replace", "   ", ["art"], ["art"]),
    ("replace", ",,,", ["art"], []),
    ("add", ",,,", ["art"], ["art"]),
    ("other", "Zed", ["art"], ["zed"]),
])
def test_retag(browser, store, mode, typed, before, after):
    a = store.add("https://example.org/a", "A", tags=before)
    b = store.add("https://example.org/b", "B", tags=before)
    untouched = store.add("https://example.org/c", "C", tags=["art"])
    status, _ = browser.post_pairs("/pages/bulk", [("ids", str(a)), ("ids", str(b)), ("action", "retag"),
                                                   ("bulk_tags", typed), ("tag_mode", mode)])
    assert status == 302
    assert store.tags_of(a) == after and store.tags_of(b) == after
    assert store.tags_of(untouched) == ["art"]


def test_retag_drops_orphans_and_defaults_to_add(browser, store):
    a = store.add("https://example.org/a", "A", tags=["old"])
    browser.post_pairs("/pages/bulk", [("ids", str(a)), ("action", "retag"), ("bulk_tags", "new"),
                                       ("tag_mode", "replace")])
    assert store.all_tags() == ["new"]
    browser.post_pairs("/pages/bulk", [("ids", str(a)), ("action", "retag"), ("bulk_tags", "more")])
    assert store.tags_of(a) == ["more", "new"]


def test_retag_naming_a_missing_page_changes_nothing(browser, store, app):
    a = store.add("https://example.org/a", "A", tags=["old"])
    status, _ = browser.post_pairs("/pages/bulk", [("ids", str(a)), ("ids", "4242"), ("action", "retag"),
                                                   ("bulk_tags", "new"), ("tag_mode", "replace")])
    assert status == 302
    assert store.tags_of(a) == ["old"] and store.all_tags() == ["old"]
    # nothing of it is left pending for the next request on the same pooled connection to commit
    browser.post_pairs("/pages/bulk", [("ids", "4243"), ("action", "delete")])
    assert store.tags_of(a) == ["old"] and store.all_tags() == ["old"]


def test_an_unknown_action_does_nothing(browser, store):
    a = store.add("https://example.org/a", "A", tags=["t"])
    assert browser.post_pairs("/pages/bulk", [("ids", str(a)), ("action", "burn")])[0] == 302
    assert store.page(a) is not None and store.tags_of(a) == ["t"]


# --- edit and delete -------------------------------------------------------------------------

def test_edit_form_and_submit(browser, store):
    a = store.add("https://example.org/a", 'Old "title"', note="n", tags=["x", "b"], summary="<sum>")
    store.add("https://example.org/b", "B", tags=["x"])
    status, page = browser.get("/edit/%d" % a)
    assert status == 200 and "<h1>edit page</h1>" in page
    assert 'name="title" value="Old &quot;title&quot;" size="60"' in page
    assert '<textarea name="summary" rows="3" cols="60">&lt;sum&gt;</textarea>' in page
    assert 'name="tags" value="b, x"' in page and 'action="/edit/%d"' % a in page
    status, _ = browser.post("/edit/%d" % a, {"title": "  New title ", "summary": "Short", "note": " why ",
                                              "tags": "Fresh, x"})
    assert status == 302
    assert store.page(a) == ("https://example.org/a", "New title", "why", "Short")
    assert store.tags_of(a) == ["fresh", "x"] and store.all_tags() == ["fresh", "x"]
    # empty fields store empty text and remove every tag
    browser.post("/edit/%d" % a, {})
    assert store.page(a) == ("https://example.org/a", "", "", "") and store.tags_of(a) == []
    assert store.all_tags() == ["x"]


def test_edit_and_delete_of_missing_pages(browser, store):
    a = store.add("https://example.org/a", "A", tags=["t"])
    assert browser.get("/edit/999")[0] == 404
    assert browser.get("/delete/999")[0] == 404
    assert browser.get("/edit/abc")[0] == 400
    assert browser.post("/edit/999", {"title": "T", "tags": "ghost"})[0] == 302
    assert browser.post("/delete/999", {})[0] == 302
    assert store.all_tags() == ["t"] and store.count("pages") == 1
    assert store.page(a) is not None


def test_delete_confirm_and_delete(browser, store):
    a = store.add("https://example.org/a", "A <b>", tags=["gone"])
    status, page = browser.get("/delete/%d" % a)
    assert status == 200 and "<h1>confirm delete</h1>" in page
    assert "Remove <b>A &lt;b&gt;</b><br><small>https://example.org/a</small>" in page
    assert 'action="/delete/%d"' % a in page and "yes, delete" in page and '<a href="/pages">cancel</a>' in page
    assert browser.post("/delete/%d" % a, {})[0] == 302
    assert store.page(a) is None and store.all_tags() == []


def test_a_form_without_its_token_is_refused(app, store):
    a = store.add("https://example.org/a", "A")
    b = Browser(app)
    b.get("/")
    status, _ = b._request("POST", "/delete/%d" % a, b"x=1", {"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 403 and store.page(a) is not None


def test_filter_and_order_are_kept_in_the_address_and_the_screen_links(browser, store):
    ids = store.add_many(120)
    store.add("https://odd.example/100%_x", "Odd & <one>")
    page = browser.get("/pages?q=page+1&sort=title")[1]
    # "page" and "1" must both be in the title or address: pages 1, 10-19, 21, 31 ... 91 and 100-120.
    assert '<p id="filter-count">40 of 121 pages match</p>' in page
    assert 'name="q" id="filter-q" value="page 1"' in page and '<option value="title" selected>' in page
    assert 'href="/pages?q=page%201&amp;sort=title&amp;p=1"' not in page
    second = browser.get("/pages?q=page+1&sort=title&p=2")[1]
    assert 'href="/pages?q=page%201&amp;sort=title&amp;p=1"' not in second  # 40 fit on one screen
    assert len(checked_ids(page)) == 40
    odd = browser.get("/pages?q=%25_&sort=nonsense")[1]
    assert '<p id="filter-count">1 of 121 pages match</p>' in odd and "Odd &amp; &lt;one&gt;" in odd
    assert '<option value="newest" selected>' in odd
    many = browser.get("/pages?q=e&sort=oldest&p=2")[1]
    assert 'href="/pages?q=e&amp;sort=oldest&p=1"' in many and checked_ids(many)[0] == ids[50]
    assert '<time datetime="2026-03-01T10:00:00">2026-03-01</time>' in many
