"""Every inline script of the interface in a real browser (Debian's chromium driven by
playwright-core), and a screenshot of every page into the build folder."""
import os
import sqlite3
import time

import pytest

import netns_site
from wrenlet_harness import start_browser


def base(b):
    return "http://localhost:%d" % b.program.port


def db(sandbox):
    return sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"), timeout=10)


def add_pages(sandbox, n):
    conn = db(sandbox)
    try:
        for i in range(n):
            conn.execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, ?)",
                         ("https://p.example/%d" % i, "Page %d" % i, "Words about gardens, page %d." % i, "note %d" % i))
        conn.commit()
    finally:
        conn.close()


def page_ids(sandbox):
    conn = db(sandbox)
    try:
        return [r[0] for r in conn.execute("SELECT id FROM pages ORDER BY id")]
    finally:
        conn.close()


def test_semantic_box_enables_the_reranker_before_saving(run, sandbox, drive):
    b = start_browser(run, sandbox, {"semantic_search": "0", "use_reranker": "0"})
    seen = drive("semanticToggle", base=base(b))
    assert seen["states"] == [
        {"semantic": False, "rerankerDisabled": True, "opacity": "0.4"},
        {"semantic": True, "rerankerDisabled": False, "opacity": "1"},
        {"semantic": False, "rerankerDisabled": True, "opacity": "0.4"},
    ]
    # The reranker box was ticked, then disabled: the browser sends nothing for it.
    assert [r.split("?")[0] for r in seen["posted"] if r.startswith("POST")] == ["POST %s/style" % base(b)]
    assert sandbox.setting("semantic_search") == "0" and sandbox.setting("use_reranker") == "0"
    assert seen["errors"] == []


def test_settings_round_trip(run, sandbox, drive):
    b = start_browser(run, sandbox)
    seen = drive("roundTrip", base=base(b))
    assert "Saved. Restart Wrenlet for mesh network changes to take effect." in seen["message"]
    assert {k: seen[k] for k in ("siteName", "sharing", "host", "port", "semantic", "reranker", "rerankerDisabled",
                                 "opacity", "template", "bookmarklet")} == {
        "siteName": "Browser Wren", "sharing": True, "host": "node.example.org", "port": "4965", "semantic": True,
        "reranker": True, "rerankerDisabled": False, "opacity": "1",
        # The browser sends the text area's line ends as CR LF; they are stored as LF.
        "template": "<main>{{content}}</main>\n<footer>mine</footer>", "bookmarklet": "+ save to Browser Wren"}
    assert sandbox.setting("custom_template") == "<main>{{content}}</main>\n<footer>mine</footer>"
    assert seen["errors"] == []


def test_select_all_reaches_only_the_rows_on_screen(run, sandbox, drive):
    b = start_browser(run, sandbox)
    add_pages(sandbox, 53)
    first = drive("selectAll", base=base(b), path="/pages")
    assert (first["rows"], first["ticked"], first["afterUntick"]) == (50, 50, 0)
    second = drive("selectAll", base=base(b), path="/pages?p=2")
    assert (second["rows"], second["ticked"]) == (3, 3)
    assert first["errors"] == [] and second["errors"] == []


def test_bulk_delete_asks_by_the_number_of_boxes(run, sandbox, drive):
    b = start_browser(run, sandbox)
    add_pages(sandbox, 4)
    ids = page_ids(sandbox)

    none = drive("bulkDelete", base=base(b), ids=[], accept=True)
    assert none["dialogs"] == [] and none["posted"] == []

    one = drive("bulkDelete", base=base(b), ids=[ids[0]], accept=False)
    assert one["dialogs"] == [{"type": "confirm", "message": "Delete 1 selected page?"}]
    assert one["posted"] == []
    assert page_ids(sandbox) == ids

    two = drive("bulkDelete", base=base(b), ids=ids[1:3], accept=True)
    assert two["dialogs"] == [{"type": "confirm", "message": "Delete 2 selected pages?"}]
    assert two["posted"] == ["POST %s/pages/bulk" % base(b)]
    assert page_ids(sandbox) == [ids[0], ids[3]]
    for seen in (none, one, two):
        assert seen["errors"] == []


def test_reindex_page_reloads_while_a_run_goes_on(run, sandbox, hub, drive):
    # The hub stays silent, so the run waits for the model with no page done.
    hub.hold()
    try:
        b = start_browser(run, sandbox, {"semantic_search": "1", "use_reranker": "0"})
        add_pages(sandbox, 2)
        assert b.post("/reindex", {})[0] == 302
        running = drive("reloads", base=base(b), path="/reindex", seconds=5)
        assert 2 <= running["loads"] <= 3, running
    finally:
        hub.release()
    deadline = time.monotonic() + 30
    while "Reindex running..." in b.get("/reindex")[1] and time.monotonic() < deadline:
        time.sleep(0.1)
    idle = drive("reloads", base=base(b), path="/reindex", seconds=3)
    assert idle["loads"] == 0
    assert running["errors"] == [] and idle["errors"] == []


@pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")
def test_bookmarklet_on_a_page_of_another_site(run, sandbox, site, drive):
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    b = start_browser(run, sandbox, {"semantic_search": "0"})
    target = site.base + "/garden"
    seen = drive("bookmarklet", base=base(b), target=target)
    assert seen["dialog"] == {"type": "alert", "message": "ok: Garden tools for small plots"}
    # The click ran on the page without leaving it.
    assert seen["url"] == target and seen["title"] == "Garden tools for small plots"
    conn = db(sandbox)
    try:
        assert conn.execute("SELECT title FROM pages WHERE url = ?", (target,)).fetchone() == (
            "Garden tools for small plots",)
    finally:
        conn.close()

    # The same link with the program stopped.
    b.program.stop()
    stopped = drive("bookmarklet", base=base(b), href=seen["href"], target=site.base + "/compost")
    assert stopped["dialog"] == {"type": "alert", "message": "wrenlet not running"}
    assert stopped["url"] == site.base + "/compost"


def test_screenshots_of_every_page(run, sandbox, drive, screenshot_dir):
    b = start_browser(run, sandbox, {"semantic_search": "1", "reindex_progress": "2/5", "sharing_enabled": "1"})
    add_pages(sandbox, 3)
    conn = db(sandbox)
    try:
        conn.execute("INSERT INTO tags (name) VALUES ('garden')")
        conn.execute("INSERT INTO page_tags (page_id, tag_id) SELECT id, 1 FROM pages")
        conn.execute("INSERT INTO subscriptions (dest_hash, name) VALUES (?, 'a friend')", ("ab" * 16,))
        conn.commit()
    finally:
        conn.close()
    first = page_ids(sandbox)[0]
    pages = [
        ("search", "/"), ("search-results", "/?q=gardens"), ("add", "/add"), ("subscribe", "/add?type=subscribe"),
        ("pages", "/pages"), ("edit", "/edit/%d" % first), ("delete", "/delete/%d" % first), ("tags", "/tags"),
        ("tag", "/tags/garden"), ("import", "/import"), ("settings", "/style"), ("about", "/about"),
        ("reindex", "/reindex"), ("subscriptions", "/subscriptions"), ("not-found", "/nowhere"),
    ]
    started = time.time()
    seen = drive("screenshots", base=base(b), out=screenshot_dir, pages=pages)
    for name, _ in pages:
        shot = os.path.join(screenshot_dir, name + ".png")
        assert os.path.getsize(shot) > 1000 and os.path.getmtime(shot) >= started - 1, name
        assert seen[name]["status"] == (404 if name == "not-found" else 200), name
        assert seen[name]["errors"] == [] and seen[name]["failed"] == [], (name, seen[name])
