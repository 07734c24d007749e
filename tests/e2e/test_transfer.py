"""The JSON export and import through the built program: the file's exact form, the messages for
input that cannot be imported as a whole, the per-element counting of the background import, and
a round trip between two instances through a real HTTPS site in a network namespace."""
import re
import http.client
import json
import os
import sqlite3

import pytest

import netns_site
from test_bookmarks import result_counts, wait_for_result  # noqa: F401 (also used by the restore tests)
from test_library import Store, browser, store  # noqa: F401 (fixtures)
from wrenlet_harness import Browser, Sandbox, start_trusting


def fetch(program, path):
    conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=60)
    conn.request("GET", path, headers={"Host": "localhost"})
    resp = conn.getresponse()
    body = resp.read().decode("utf-8")
    headers = dict(resp.getheaders())
    conn.close()
    return resp.status, headers, body


def message(page):
    """The message at the top of the import page."""
    return re.search(r'<p class="message (?:ok|error)" role="(?:status|alert)"[^>]*>(.*?)</p>', page, re.S).group(1)


def test_export_of_an_empty_store(app):
    status, headers, body = fetch(app, "/export")
    assert status == 200 and body == "[]"
    assert headers["Content-Type"] == "application/json"
    assert headers["Content-Disposition"] == "attachment; filename=wrenlet-export.json"


def test_export_is_ascii_json_in_id_order(app, store):
    rows = [("https://example.org/b", "Caf\u00e9 \u00fcber \U0001F600", "note \u201cquoted\u201d", ["z", "caf\u00e9"]),
            ("https://example.org/a", 'Plain "title" \\ <x>', "", []),
            ("https://example.org/c", "tab\there\u007f", "line\nbreak", ["mesh"])]
    for url, title, note, tags in rows:
        store.add(url, title, note=note, tags=tags, summary=title[:4])
    status, headers, body = fetch(app, "/export")
    assert status == 200
    expected = [{"url": u, "title": t, "note": n, "summary": t[:4], "tags": sorted(g),
                 "last_modified": "2026-03-01T10:00:00"} for u, t, n, g in rows]
    assert body == json.dumps(expected, indent=2)
    assert body.isascii() and not body.endswith("\n")
    assert "\\u00e9" in body and "\\ud83d\\ude00" in body
    with_text = fetch(app, "/export?text=1")[2]
    assert json.loads(with_text) == [dict(e, text="body text") for e in expected]
    # each download passes through a file of the data directory, gone once sent
    assert not [f for f in os.listdir(store.path.rsplit("/", 1)[0]) if f.startswith("export-")]


def test_import_form(browser):
    status, page = browser.get("/import")
    assert status == 200 and "<h1>import</h1>" in page
    assert '<p><label for="import-data">Paste the contents of a wrenlet export file (JSON).</label></p>' in page
    assert ('<textarea name="data" id="import-data" rows="12" cols="60" placeholder="[{&quot;url&quot;: &quot;...&quot;, '
            '&quot;note&quot;: &quot;...&quot;}]"></textarea>') in page
    assert 'name="_csrf"' in page and '<a href="/pages">back</a>' in page
    assert ('<label for="import-file">Or choose an export file (at most 256 MiB):</label> <input type="file" '
            'name="file" id="import-file" accept=".json,application/json">') in page
    assert '<form method="get" action="/export"><label><input type="checkbox" name="text" value="1">' in page
    assert '<a href="/export/database">download database backup</a>' in page


@pytest.mark.parametrize("data, expected", [
    ("   \n ", "Paste JSON data or choose an export file."),
    (None, "Paste JSON data or choose an export file."),
    ("[{\"url\": ", "Invalid JSON at byte 10."),
    ("{\"url\": \"https://example.org/\"}", "Expected a JSON array."),
    ("\"just text\"", "Expected a JSON array."),
    ("[]", "The file holds no entries."),
    ("[" + ",".join(["{}"] * 100001) + "]", "More than 100000 entries."),
    # deep nesting is refused at the first level too many, without building it
    ("[" * 50000 + "]" * 50000, "Nested more than 8 levels deep."),
])
def test_whole_input_messages_and_shapes(browser, store, data, expected):
    status, page = browser.post("/import", {} if data is None else {"data": data})
    assert status == 200
    assert message(page) == expected
    assert store.count("pages") == 0


def not_saved(page):
    if 'id="bookmark-not-saved"' not in page:
        return []
    block = page.split('id="bookmark-not-saved">', 1)[1].split("</ul>", 1)[0]
    return [li.split("</li>")[0] for li in block.split("<li>")[1:]]


def test_each_element_is_counted_and_each_refusal_listed(browser, store):
    data = [1, "text", None, [], {"url": 5}, {"url": "https://example.org/", "note": 7}, {"note": None},
            {"note": "no url"}, {"url": "   "}, {"url": "javascript:alert(1)"}]
    status, _ = browser.post("/import", {"data": json.dumps(data)})
    assert status == 302
    page = wait_for_result(browser)
    assert result_counts(page) == "Export file imported: 0 fetched, 0 saved without fetching, 0 refused, 10 invalid."
    assert not_saved(page) == ["entry 1 \u2014 not an object", "entry 2 \u2014 not an object",
                               "entry 3 \u2014 not an object", "entry 4 \u2014 not an object",
                               "entry 5 \u2014 &quot;url&quot; must be text",
                               "https://example.org/ \u2014 &quot;note&quot; must be text",
                               "entry 7 \u2014 no address", "entry 8 \u2014 no address", "entry 9 \u2014 no address",
                               "javascript:alert(1) \u2014 not a web address"]
    assert store.count("pages") == 0


def test_every_one_of_100_elements_is_tried(browser, store):
    # addresses the target check refuses: each one refused, and every one listed with its reason
    data = [{"url": "http://127.0.0.1:1/%d" % i, "note": "n"} for i in range(100)]
    assert browser.post("/import", {"data": json.dumps(data)})[0] == 302
    page = wait_for_result(browser)
    assert result_counts(page) == "Export file imported: 0 fetched, 0 saved without fetching, 100 refused, 0 invalid."
    refusals = not_saved(page)
    assert len(refusals) == 100 and refusals[0].startswith("http://127.0.0.1:1/0 \u2014 URL resolves to blocked")
    assert store.count("pages") == 0
    assert not [f for f in os.listdir(store.path.rsplit("/", 1)[0]) if f.startswith("import-")]


netns = pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")


@netns
def test_export_then_import_on_a_fresh_instance(sandbox, hub, site):
    first = start_trusting(sandbox, site.ca_file)
    try:
        b = Browser(first)
        for path, note in [("/garden", "for the allotment \u00e9"), ("/compost", ""), ("/hostile", "careful")]:
            assert "Indexed: " in b.post("/add", {"url": site.base + path, "note": note})[1]
        exported = fetch(first, "/export")[2]
        pages = json.loads(exported)
        assert [p["url"] for p in pages] == [site.base + "/garden", site.base + "/compost", site.base + "/hostile"]
        assert pages[0]["title"] == "Garden tools for small plots"
    finally:
        first.stop()
    other = Sandbox(hub.url)
    second = None
    try:
        second = start_trusting(other, site.ca_file)
        b2 = Browser(second)
        # the unreachable and the refused address add an error each; the others go on
        data = json.loads(exported) + [{"url": "https://203.0.113.10:1/closed"}, {"url": "http://10.0.0.1/"}]
        data[1]["note"] = "  trimmed  "
        assert b2.post("/import", {"data": json.dumps(data)})[0] == 302
        page = wait_for_result(b2)
        assert result_counts(page) == "Export file imported: 3 fetched, 1 saved without fetching, 1 refused, 0 invalid."
        assert [r.split(" \u2014 ")[0] for r in not_saved(page)] == ["http://10.0.0.1/"]
        db = sqlite3.connect(os.path.join(other.data_dir, "index.db"))
        rows = db.execute("SELECT url, note, title FROM pages ORDER BY id").fetchall()
        db.close()
        # the unreachable address is kept from its own data
        assert [(u, n) for u, n, _ in rows] == [(site.base + "/garden", "for the allotment \u00e9"),
                                                (site.base + "/compost", "trimmed"),
                                                (site.base + "/hostile", "careful"),
                                                ("https://203.0.113.10:1/closed", "")]
        assert rows[0][2] == "Garden tools for small plots"
    finally:
        if second:
            second.stop()
        other.cleanup()
