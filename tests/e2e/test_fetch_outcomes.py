"""What a fetch turns into, through the built program and the namespace site: the address a page is
stored under and asked for, which pages count as bot walls, and which failures offer manual
entry."""
import json
import os
import sqlite3
import stat
import urllib.parse

import pytest

import netns_site
import walls
from test_transfer import not_saved, result_counts, wait_for_result
from wrenlet_harness import WRENLET_BIN, Browser, free_port_run

pytestmark = pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")

SITE = "https://" + netns_site.SITE_ADDRESS


def rows(sandbox):
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    try:
        return {url: (title, body) for url, title, body in db.execute("SELECT url, title, body FROM pages")}
    finally:
        db.close()


def test_query_fields_without_values_name_pages_of_their_own(browser, site, sandbox):
    # Saved before such fields were kept: "?PageOne" was stored under the bare address, with the
    # page the bare address gives. It stays as it is.
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    db.execute("INSERT INTO pages (url, title, body, note, summary, last_modified) VALUES (?, 'Wiki: Main page', "
               "'saved long ago', '', '', '2026-03-01T10:00:00')", (SITE + "/index.php",))
    db.commit()
    db.close()
    # typed address, address stored and asked for (the wiki's title repeats the query it got)
    table = [
        ("/index.php?PageOne", "/index.php?PageOne"),
        ("/index.php?PageTwo", "/index.php?PageTwo"),
        ("/index.php?q", "/index.php?q"),
        ("/index.php?lang=en&flag", "/index.php?flag&lang=en"),
        ("/index.php?x=", "/index.php?x="),
        ("/index.php?PageTwo&utm_source=mail&fbclid=abc&REF", "/index.php?PageTwo"),
    ]
    for typed, kept in table:
        status, page = browser.post("/add", {"url": site.base + typed})
        assert status == 200 and "Indexed: " + SITE + kept + "</p>" in page.replace("&amp;", "&"), (typed, page[-300:])
    stored = rows(sandbox)
    assert stored == {
        SITE + "/index.php": ("Wiki: Main page", "saved long ago"),
        SITE + "/index.php?PageOne": ("Wiki: PageOne", "Wiki: PageOne The wiki page asked for as PageOne."),
        SITE + "/index.php?PageTwo": ("Wiki: PageTwo", "Wiki: PageTwo The wiki page asked for as PageTwo."),
        SITE + "/index.php?q": ("Wiki: q", "Wiki: q The wiki page asked for as q."),
        SITE + "/index.php?flag&lang=en": ("Wiki: flag&lang=en", "Wiki: flag&lang=en The wiki page asked for as "
                                                                 "flag&lang=en."),
        SITE + "/index.php?x=": ("Wiki: x=", "Wiki: x= The wiki page asked for as x=."),
    }
    page = browser.get("/?q=PageTwo")[1]
    assert 'href="%s/index.php?PageTwo"' % SITE in page and "?PageOne" not in page


def test_walls_go_to_manual_entry_and_ordinary_pages_are_saved(browser, site, sandbox):
    for path in walls.WALLS:
        status, page = browser.post("/add", {"url": site.base + path})
        assert status == 200 and "<h1>add url (manual entry)</h1>" in page, (path, page[-300:])
    for path, (_, _, word) in walls.ORDINARY.items():
        status, page = browser.post("/add", {"url": site.base + path})
        assert status == 200 and "Indexed: %s%s</p>" % (SITE, path) in page, (path, page[-300:])
        assert 'href="%s%s"' % (SITE, path) in browser.get("/?q=" + word)[1], path
    stored = rows(sandbox)
    assert sorted(stored) == sorted(SITE + path for path in walls.ORDINARY)
    assert "the frobnicate call returns a handle" in stored[SITE + "/docs/api"][1].lower()

    # The JSON import fetches what it can, keeps from their own data the entries whose sites would
    # not give their text, and says why an element could not be used.
    data = [{"url": site.base + "/wall/cloudflare-js"}, {"url": site.base + "/help/access-denied"},
            {"url": site.base + "/issues/403"}, 7]
    assert browser.post("/import", {"data": json.dumps(data)})[0] == 302
    page = wait_for_result(browser)
    assert result_counts(page) == "Export file imported: 1 fetched, 2 saved without fetching, 0 refused, 1 invalid."
    assert not_saved(page) == ["entry 4 \u2014 not an object"]
    stored = rows(sandbox)
    assert {SITE + "/wall/cloudflare-js", SITE + "/issues/403"} <= set(stored)


def test_failures_are_told_by_their_kind_not_their_words(run, sandbox, site):
    # The program sees blockchain.example at the site's address through an /etc/hosts of its own
    # (a private mount namespace); the site's certificate does not name it, so TLS fails there.
    hosts = os.path.join(sandbox.root, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n%s blockchain.example\n" % netns_site.SITE_ADDRESS)
    wrapper = os.path.join(sandbox.root, "wrenlet-with-hosts")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec unshare --mount --propagation private sh -c \'mount --bind "$0" /etc/hosts && '
                'exec "$@"\' "%s" "%s" "$@"\n' % (hosts, os.path.abspath(WRENLET_BIN)))
    os.chmod(wrapper, stat.S_IRWXU)
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    sandbox.store_settings({"semantic_search": "0"})
    program = run("--port", str(free_port_run()), binary=wrapper)
    program.wait_for_banner()
    browser = Browser(program)

    cases = [
        (site.base + "/issues/403", "404 Client Error for url: %s/issues/403" % SITE),
        ("https://blockchain.example/", "Fetching https://blockchain.example/ failed: "),
    ]
    for url, failure in cases:
        status, page = browser.post("/add", {"url": url})
        assert status == 200 and "manual entry" not in page, url
        assert 'role="alert" id="add-message">Error: could not fetch' + " or index that URL. " + failure in page, (url, page[-300:])
    # A real refusal still offers manual entry.
    assert "<h1>add url (manual entry)</h1>" in browser.post("/add", {"url": site.base + "/blocked"})[1]
    browser.get("/bookmark")  # makes the token
    token = sandbox.setting("bookmark_token")
    status, text = browser.get("/bookmark?token=%s&url=%s" % (token, urllib.parse.quote(site.base + "/issues/403")))
    assert (status, text) == (200, "error: 404 Client Error for url: %s/issues/403" % SITE)
