"""Pages saved without their text are fetched again (by hand, in bulk, and in the background with
back-off) once their site is back; the link check marks pages whose address is gone as broken and
keeps their saved copies readable and searchable. Through the built program and the namespace site,
with the background waits shortened to seconds by WRENLET_TEST_CHECK_WAIT_SECONDS."""
import json
import os
import sqlite3
import stat
import time

import pytest

import netns_site
from test_bookmarks import result_counts, wait_for_result
from wrenlet_harness import WRENLET_BIN, Browser, free_port_run

pytestmark = pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")

SITE = "https://" + netns_site.SITE_ADDRESS
WAIT = 2  # seconds: every background wait in these tests
TRIES = 5  # the background tries a page saved without its text gets


def query(sandbox, sql, params=()):
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"), timeout=10)
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


def page_id(sandbox, url):
    return query(sandbox, "SELECT id FROM pages WHERE url = ?", (url,))[0][0]


def body(sandbox, url):
    return query(sandbox, "SELECT body FROM pages WHERE url = ?", (url,))[0][0] or ""


def check_row(sandbox, url):
    """(needs_fetch, fetch_tries, broken, last_result) of the page, or None."""
    rows = query(sandbox, "SELECT needs_fetch, fetch_tries, broken, last_result FROM page_checks c JOIN pages p "
                          "ON p.id = c.page_id WHERE p.url = ?", (url,))
    return rows[0] if rows else None


def wait_until(what, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.3)
    raise AssertionError("not reached within %d s: %s" % (timeout, what))


def start(run, sandbox, site, binary=None):
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    sandbox.env["WRENLET_TEST_CHECK_WAIT_SECONDS"] = str(WAIT)
    sandbox.store_settings({"semantic_search": "0"})
    program = run("--port", str(free_port_run()), binary=binary) if binary else run("--port", str(free_port_run()))
    program.wait_for_banner()
    return Browser(program)


def test_pages_saved_without_text_are_fetched_again_once_the_site_is_back(run, sandbox, site):
    browser = start(run, sandbox, site)
    names = ["fa", "fb", "fc", "fd"]  # by hand, in bulk, still down, in the background
    for name in names:
        site.set_status(name, 503)
    urls = {name: SITE + "/switch/" + name for name in names}
    data = [{"url": urls[name], "title": "Bookmark " + name, "note": "kept " + name} for name in names]
    assert browser.post("/import", {"data": json.dumps(data)})[0] == 302
    assert result_counts(wait_for_result(browser)) == ("Export file imported: 0 fetched, 4 saved without fetching, "
                                                       "0 refused, 0 invalid.")
    # Title-only, and the saved copy says so.
    copy = browser.get("/copy/%d" % page_id(sandbox, urls["fa"]))[1]
    assert "<h2>Bookmark fa</h2>" in copy and "No text was saved for this page." in copy
    assert 'id="fetch-status"' in copy

    # The site comes back for one page while the background tries go on: it is fetched unasked.
    site.set_status("fd", 200)
    wait_until("the background fetch of fd", lambda: "lanternfd" in body(sandbox, urls["fd"]))
    assert check_row(sandbox, urls["fd"])[:3] == (0, 0, 0)
    assert 'href="%s"' % urls["fd"] in browser.get("/?q=lanternfd")[1]

    # The others back off and stop after a few tries.
    for name in ["fa", "fb", "fc"]:
        wait_until("the tries of " + name + " to end", lambda: check_row(sandbox, urls[name])[0] == 0, timeout=90)
        needs, tries, broken, result = check_row(sandbox, urls[name])
        assert (needs, tries, broken) == (0, TRIES, 0) and "503" in result, (name, result)
        assert body(sandbox, urls[name]) == ""

    # Back: fetched again by hand from the edit page, and in bulk from the library.
    site.set_status("fa", 200)
    site.set_status("fb", 200)
    status, page = browser.post("/fetch/%d" % page_id(sandbox, urls["fa"]), {})
    assert status == 200 and "Fetched again: Switched page fa" in page and "<h1>edit page</h1>" in page
    assert "lanternfa" in body(sandbox, urls["fa"])
    assert query(sandbox, "SELECT note FROM pages WHERE url = ?", (urls["fa"],))[0][0] == "kept fa"
    status, page = browser.post_pairs("/pages/bulk", [("ids", str(page_id(sandbox, urls["fb"]))),
                                                      ("action", "refetch")])
    assert status == 302
    wait_until("the bulk fetch of fb", lambda: "lanternfb" in body(sandbox, urls["fb"]))
    for name in ["fa", "fb"]:
        page = browser.get("/?q=lantern" + name)[1]
        assert 'href="%s"' % urls[name] in page and 'href="/copy/%d"' % page_id(sandbox, urls[name]) in page
        assert "The %s page says lantern%s." % (name, name) in browser.get("/copy/%d" % page_id(sandbox, urls[name]))[1]

    # Still down: fetch again says why, and the page goes back to the background tries.
    status, page = browser.post("/fetch/%d" % page_id(sandbox, urls["fc"]), {})
    assert status == 200 and "Could not fetch the page again: 503 Server Error" in page
    assert "Wrenlet tries again in the background." in page
    needs, tries, _, _ = check_row(sandbox, urls["fc"])
    assert needs == 1 and tries <= 1
    # A page that is not there is no page to fetch.
    assert browser.post("/fetch/999999", {})[0] == 404
    assert browser.get("/copy/999999")[0] == 404


def nsswitch_wrapper(sandbox):
    """The program with host names looked up in /etc/hosts alone (a private mount namespace), so a
    name that is not there does not exist, and no lookup leaves the machine."""
    nsswitch = os.path.join(sandbox.root, "nsswitch.conf")
    with open(nsswitch, "w") as f:
        f.write("hosts: files\n")
    wrapper = os.path.join(sandbox.root, "wrenlet-files-only")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec unshare --mount --propagation private sh -c \'mount --bind "$0" /etc/nsswitch.conf '
                '&& exec "$@"\' "%s" "%s" "$@"\n' % (nsswitch, os.path.abspath(WRENLET_BIN)))
    os.chmod(wrapper, stat.S_IRWXU)
    return wrapper


def test_the_link_check_marks_gone_pages_broken_and_keeps_their_copies(run, sandbox, site):
    browser = start(run, sandbox, site, binary=nsswitch_wrapper(sandbox))
    # Saved while their site answered.
    names = ["lgone", "lgoner", "lbusy"]
    for name in names:
        site.set_status(name, 200)
        status, page = browser.post("/add", {"url": SITE + "/switch/" + name})
        assert status == 200 and "Indexed: " in page, page[-300:]
    assert "Indexed: " in browser.post("/add", {"url": SITE + "/garden"})[1]
    # Saved when its host name still existed: now no name server knows it.
    vanished = "https://vanished.example/jelly"
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"), timeout=10)
    db.execute("INSERT INTO pages (url, title, body, note, summary, last_modified) VALUES (?, 'Quince jelly', "
               "'The old recipe for quince jelly.\nBoil the quinces slowly.', 'grandma', '', '2025-01-02T03:04:05')",
               (vanished,))
    db.commit()
    db.close()

    # Off by default: nothing is checked.
    assert 'name="link_check" value="1">' in browser.get("/style")[1]
    site.set_status("lgone", 404)
    site.set_status("lgoner", 410)
    site.set_status("lbusy", 503)
    time.sleep(WAIT * 2)
    assert query(sandbox, "SELECT count(*) FROM page_checks WHERE broken = 1")[0][0] == 0

    status, page = browser.post("/style", {"link_check": "1", "site_name": "wrenlet", "template": ""})
    assert status == 200 and 'name="link_check" value="1" checked>' in page
    broken_urls = [SITE + "/switch/lgone", SITE + "/switch/lgoner", vanished]
    wait_until("the link check", lambda: all(check_row(sandbox, u) and check_row(sandbox, u)[2] == 1
                                             for u in broken_urls)
               and check_row(sandbox, SITE + "/switch/lbusy") is not None
               and check_row(sandbox, SITE + "/switch/lbusy")[3] == "answered 503")
    results = {u: check_row(sandbox, u)[2:] for u in broken_urls + [SITE + "/switch/lbusy", SITE + "/garden"]}
    assert results == {
        SITE + "/switch/lgone": (1, "404 Not Found"),
        SITE + "/switch/lgoner": (1, "410 Gone"),
        vanished: (1, "the address no longer resolves"),
        SITE + "/switch/lbusy": (0, "answered 503"),
        SITE + "/garden": (0, "answered"),
    }
    # Nothing was deleted.
    assert query(sandbox, "SELECT count(*) FROM pages")[0][0] == 5

    # The library marks them and lists them by a filter.
    listing = browser.get("/pages?broken=1")[1]
    assert "3 of 5 pages match" in listing and listing.count('<span class="badge">broken link</span>') == 3
    for title in ["Switched page lgone", "Switched page lgoner", "Quince jelly"]:
        assert title in listing
    assert "Garden tools" not in listing and "Switched page lbusy" not in listing
    assert browser.get("/pages")[1].count('<span class="badge">broken link</span>') == 3

    # Searchable still, with the mark, and the saved copy readable in paragraphs.
    page = browser.get("/?q=quince")[1]
    vid = page_id(sandbox, vanished)
    assert '<span class="badge">broken link</span>' in page and 'href="/copy/%d"' % vid in page
    status, copy = browser.get("/copy/%d" % vid)
    assert status == 200
    assert '<p>The old recipe for quince jelly.</p><p>Boil the quinces slowly.</p>' in copy
    assert "<h2>Quince jelly</h2>" in copy and "grandma" in copy and '<time datetime="2025-01-02T03:04:05">' in copy
    assert "the address no longer resolves" in copy and 'href="%s"' % vanished in copy
    gone_id = page_id(sandbox, SITE + "/switch/lgone")
    page = browser.get("/?q=lanternlgone")[1]
    assert 'href="/copy/%d"' % gone_id in page and '<span class="badge">broken link</span>' in page
    assert "The lgone page says lanternlgone." in browser.get("/copy/%d" % gone_id)[1]
    assert '<span class="badge">broken link</span>' in browser.get("/edit/%d" % gone_id)[1]

    # A page that answers again is no longer broken at its next check.
    site.set_status("lgone", 200)
    wait_until("lgone answering again", lambda: check_row(sandbox, SITE + "/switch/lgone")[2] == 0)
