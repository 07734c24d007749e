"""The JSON export and import through the built program: the file's exact form, the four
messages for input that cannot be imported as a whole, the per-element counting, and a round
trip between two instances through a real HTTPS site in a network namespace."""
import re
import http.client
import json
import os
import sqlite3

import pytest

import netns_site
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
    rows = [("https://example.org/b", "Caf\u00e9 \u00fcber \U0001F600", "note \u201cquoted\u201d"),
            ("https://example.org/a", 'Plain "title" \\ <x>', ""),
            ("https://example.org/c", "tab\there\u007f", "line\nbreak")]
    for url, title, note in rows:
        store.add(url, title, note=note)
    status, headers, body = fetch(app, "/export")
    assert status == 200
    expected = [{"url": u, "title": t, "note": n} for u, t, n in rows]
    assert body == json.dumps(expected, indent=2)
    assert body.isascii() and not body.endswith("\n")
    assert "\\u00e9" in body and "\\ud83d\\ude00" in body


def test_import_form(browser):
    status, page = browser.get("/import")
    assert status == 200 and "<h1>import</h1>" in page
    assert '<p><label for="import-data">Paste the contents of a wrenlet export file (JSON).</label></p>' in page
    assert ('<textarea name="data" id="import-data" rows="12" cols="60" placeholder="[{&quot;url&quot;: &quot;...&quot;, '
            '&quot;note&quot;: &quot;...&quot;}]"></textarea>') in page
    assert 'name="_csrf"' in page and '<a href="/pages">back</a>' in page


@pytest.mark.parametrize("data, expected", [
    ("   \n ", "Paste JSON data."),
    (None, "Paste JSON data."),
    ("[{\"url\": ", "Invalid JSON."),
    ("{\"url\": \"https://example.org/\"}", "Expected a JSON array."),
    ("\"just text\"", "Expected a JSON array."),
    (json.dumps([{"url": "https://example.org/%d" % i} for i in range(101)]), "Too many entries. Maximum is 100."),
    # deep nesting is read without exhausting the stack: an array of arrays, one error
    ("[" * 50000 + "]" * 50000, "Imported 0 page(s). 1 error(s)."),
    (json.dumps([{"note": "no url"}, {"url": "   "}, {"url": "", "note": "x"}]), "Imported 0 page(s). 0 error(s)."),
    (json.dumps([1, "text", None, [], {"url": 5}, {"url": "https://example.org/", "note": 7}, {"note": None}]),
     "Imported 0 page(s). 7 error(s)."),
])
def test_whole_input_messages_and_shapes(browser, store, data, expected):
    status, page = browser.post("/import", {} if data is None else {"data": data})
    assert status == 200
    assert message(page) == expected
    assert store.count("pages") == 0


def test_every_one_of_100_elements_is_tried(browser, store):
    # addresses the target check refuses: each one an error, and every one counted
    data = [{"url": "http://127.0.0.1:1/%d" % i, "note": "n"} for i in range(100)]
    page = browser.post("/import", {"data": json.dumps(data)})[1]
    assert message(page) == "Imported 0 page(s). 100 error(s)."
    assert store.count("pages") == 0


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
        page = b2.post("/import", {"data": json.dumps(data)})[1]
        assert message(page) == "Imported 3 page(s). 2 error(s)."
        db = sqlite3.connect(os.path.join(other.data_dir, "index.db"))
        rows = db.execute("SELECT url, note, title FROM pages ORDER BY id").fetchall()
        db.close()
        assert [(u, n) for u, n, _ in rows] == [(site.base + "/garden", "for the allotment \u00e9"),
                                                (site.base + "/compost", "trimmed"),
                                                (site.base + "/hostile", "careful")]
        assert rows[0][2] == "Garden tools for small plots"
    finally:
        if second:
            second.stop()
        other.cleanup()
