"""Every inline script of the interface in a real browser (Debian's chromium driven by
playwright-core), and a walk over every page at a desktop and a phone width in both colour
schemes: standards mode, a title, no sideways scrolling on the phone, nothing failing to load,
no script or policy errors, no serious accessibility faults (axe-core), and a screenshot of each
into the build folder."""
import json
import os
import sqlite3
import time

import pytest

import netns_site
from wrenlet_harness import Browser, Program, Sandbox, free_port_run, start_browser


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
        {"semantic": False, "rerankerDisabled": True, "dimmed": True},
        {"semantic": True, "rerankerDisabled": False, "dimmed": False},
        {"semantic": False, "rerankerDisabled": True, "dimmed": True},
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
                                 "dimmed", "template", "bookmarklet")} == {
        "siteName": "Browser Wren", "sharing": True, "host": "node.example.org", "port": "4965", "semantic": True,
        "reranker": True, "rerankerDisabled": False, "dimmed": False,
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


# The widths the walk looks at: a desktop window and a phone.
WIDTHS = (1280, 390)
SCHEMES = ("light", "dark")
# The accessibility faults that fail a page; axe-core's lesser ones ("minor", "moderate") are
# matters of taste as often as not.
FAILING_IMPACTS = ("serious", "critical")

# Saved pages with text enough for excerpts, one whose text looks like markup, and one with an
# address and title long enough to test the phone width.
SAVED = [
    ("https://garden.example/raised-beds", "Raised beds for small gardens",
     "Raised beds warm up early in spring. " * 20 + "Small gardens gain the most from raised beds, since the "
     "soil stays loose and the paths stay dry. " + "Mulch keeps the weeds down through summer. " * 20,
     "how to start"),
    ("https://garden.example/compost", "Compost in a month",
     "A hot heap needs greens and browns in equal parts. " * 10 + "Gardens of every size can feed it. "
     "<script>alert('not run')</script> is what a page about scripts would say.", ""),
    ("https://a-very-long-host-name-for-testing.garden.example/" + "deeply/nested/" * 12 + "page?with=a&query="
     + "x" * 80, "A" * 20 + "verylongtitlewithoutanyspacesatall" * 4,
     "Gardens along a very long address. " * 30, "long"),
]


def seed(data_dir):
    """Saved pages (tagged "garden"), a friend's subscription with a stored list of sites, and
    nothing more. Returns the first page's id and the subscription's id."""
    conn = sqlite3.connect(os.path.join(data_dir, "index.db"), timeout=10)
    try:
        for url, title, body, note in SAVED:
            conn.execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, ?)", (url, title, body, note))
        for i in range(3):
            conn.execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, ?)",
                         ("https://p.example/%d" % i, "Page %d" % i, "Words about gardens, page %d." % i, ""))
        conn.execute("INSERT INTO tags (name) VALUES ('garden')")
        conn.execute("INSERT INTO page_tags (page_id, tag_id) SELECT id, 1 FROM pages")
        sub = conn.execute("INSERT INTO subscriptions (dest_hash, name) VALUES (?, 'a friend')", ("ab" * 16,)).lastrowid
        for i in range(3):
            conn.execute("INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (?, ?, ?, ?, ?)",
                         (sub, "https://friend.example/%d" % i, "A friend's page %d" % i, "worth a look", "garden"))
        first = conn.execute("SELECT MIN(id) FROM pages").fetchone()[0]
        # The first page's address was found gone: the library, the search and its saved copy mark it.
        conn.execute("INSERT INTO page_checks (page_id, last_check, last_result, broken) VALUES (?, 1767225600, "
                     "'404 Not Found', 1)", (first,))
        conn.commit()
        return first, sub
    finally:
        conn.close()


def walk_entries(first, sub, site_base):
    """The pages of the walk: (name, path, expected status, form to fill and send or None)."""
    add = 'form[action="/add"]'
    entries = [
        ("home", "/", 200, None),
        ("search", "/?q=gardens", 200, None),
        ("search-none", "/?q=zyxwvut", 200, None),
        ("search-partial", "/?q=gardens+zyxwvut+-peat", 200, None),
        ("search-help", "/search/help", 200, None),
        ("add", "/add", 200, None),
        ("add-error", "/add", 200, ({add + ' input[name="url"]': "not an address"}, add + " button")),
        ("subscribe", "/add?type=subscribe", 200, None),
        ("library", "/pages", 200, None),
        ("edit", "/edit/%d" % first, 200, None),
        ("delete", "/delete/%d" % first, 200, None),
        ("copy", "/copy/%d" % first, 200, None),
        ("library-broken", "/pages?broken=1", 200, None),
        ("tags", "/tags", 200, None),
        ("tag", "/tags/garden", 200, None),
        ("subscriptions", "/subscriptions", 200, None),
        ("browse", "/subscriptions/browse/%d" % sub, 200, None),
        ("settings", "/style", 200, None),
        ("settings-error", "/style", 200, ({'input[name="transport_port"]': "99999999"}, 'button:has-text("save")')),
        ("import", "/import", 200, None),
        ("about", "/about", 200, None),
        ("reindex", "/reindex", 200, None),
        ("not-found", "/nowhere", 404, None),
    ]
    if site_base:
        # A site that refuses automated access leads to the form for adding a page by hand.
        entries.append(("manual", "/add", 200, ({add + ' input[name="url"]': site_base + "/blocked"}, add + " button")))
    return entries


@pytest.fixture(scope="module")
def walked(request, hub, drive, screenshot_dir):
    """One program with saved pages, walked once at every width and scheme; the tests below read
    what the walk saw page by page. Yields (entries, result, seconds the walk took)."""
    site = request.getfixturevalue("site") if netns_site.available() else None
    sandbox = Sandbox(hub.url, settings={"semantic_search": "0", "sharing_enabled": "1"})
    if site:
        sandbox.env["SSL_CERT_FILE"] = site.ca_file
    program = Program(sandbox, ["--port", str(free_port_run())])
    try:
        program.wait_for_banner()
        first, sub = seed(sandbox.data_dir)
        entries = walk_entries(first, sub, site and site.base)
        pages = [dict(name=n, path=p, **({"fill": f[0], "submit": f[1]} if f else {})) for n, p, _, f in entries]
        started = time.monotonic()
        result = drive("walk", timeout=600, base=base(Browser(program)), out=screenshot_dir, pages=pages,
                       widths=list(WIDTHS))
        # Everything the walk saw, lesser accessibility findings included, beside the screenshots.
        with open(os.path.join(screenshot_dir, "walk.json"), "w") as f:
            json.dump(result, f, indent=1)
        yield entries, result, time.monotonic() - started, Browser(program)
    finally:
        program.stop()
        sandbox.cleanup()


def problems_of(name, status, seen, shot):
    """What is wrong with one page at one width and scheme, as lines for the assertion message."""
    if "broken" in seen:
        return ["the walk could not look at the page: " + seen["broken"]]
    width = int(shot.rsplit("-", 2)[-2])
    found = []
    if seen["status"] != status:
        found.append("answered %d, not %d" % (seen["status"], status))
    if seen["compatMode"] != "CSS1Compat":
        found.append("rendered in quirks mode (compatMode %s): no doctype?" % seen["compatMode"])
    if not seen["title"].strip():
        found.append("has no title")
    if width < 1000 and seen["scrollWidth"] > seen["innerWidth"]:
        found.append("scrolls sideways: %d px wide in a %d px window" % (seen["scrollWidth"], seen["innerWidth"]))
    found += ["console: " + e for e in seen["errors"]]
    found += ["failed request: " + f for f in seen["failed"]]
    for v in seen["axe"]:
        if v["impact"] in FAILING_IMPACTS:
            found.append("axe %s (%s, %d element(s)): %s -- %s" % (v["id"], v["impact"], v["count"], v["help"],
                                                                     "; ".join(v["targets"])))
    if not (os.path.isfile(shot) and os.path.getsize(shot) > 1000):
        found.append("no screenshot at " + shot)
    return found


PAGE_NAMES = [e[0] for e in walk_entries(0, 0, "https://site")]


@pytest.mark.parametrize("name", PAGE_NAMES)
def test_every_page_at_both_widths_in_both_schemes(walked, name, screenshot_dir):
    entries, result, _, _ = walked
    entry = next((e for e in entries if e[0] == name), None)
    if entry is None:
        pytest.skip("needs root and iproute2 for a network namespace")
    report = []
    for width in WIDTHS:
        for scheme in SCHEMES:
            key = "%d-%s" % (width, scheme)
            shot = os.path.join(screenshot_dir, "%s-%s.png" % (name, key))
            report += ["%s at %s: %s" % (name, key, p) for p in problems_of(name, entry[2], result[name][key], shot)]
    assert not report, "\n".join(report)


def test_walk_saw_what_it_was_meant_to(walked):
    entries, result, seconds, b = walked
    # The search pages showed what they stand for: results with the words found, and none.
    _, search = b.get("/?q=gardens")
    assert "Raised beds for small gardens" in search and "Compost in a month" in search
    _, none = b.get("/?q=zyxwvut")
    assert "Raised beds" not in none
    # Each form entry ended on the page the form leads to, not on the form's own address only.
    for name, path, _, form in entries:
        if form:
            assert result[name]["1280-light"].get("url", "").endswith(path), (name, result[name]["1280-light"])
    phases = {}
    for views in result.values():
        for seen in views.values():
            for phase, ms in seen.get("ms", {}).items():
                phases[phase] = phases.get(phase, 0) + ms
    print("walk of %d pages in %d contexts: %.1f s (ms in all: %s)" % (len(entries), len(WIDTHS) * len(SCHEMES),
                                                                    seconds, phases))


# The search box's keys: (what is done, path, element focused first or None, keys).
SEARCH_KEYS = [
    ("slash on the results page", "/?q=gardens", None, "/"),
    ("slash on a page without the box", "/about", None, "/"),
    ("slash on the library", "/pages", None, "/"),
    ("slash typed into a field", "/add", 'form[action="/add"] input[name="url"]', "/"),
    ("control and slash", "/about", None, "Control+/"),
]


def test_search_box_keys(run, sandbox, drive):
    b = start_browser(run, sandbox, {"semantic_search": "0"})
    seed(sandbox.data_dir)
    cases = [{"path": p, "focus": f, "keys": k} for _, p, f, k in SEARCH_KEYS] + [{"path": "/", "keys": "Shift"}]
    seen = drive("searchKeys", base=base(b), cases=cases)
    by_case = dict(zip([c[0] for c in SEARCH_KEYS] + ["home"], seen))
    for s in seen:
        assert s["errors"] == [], s
    # The home page opens with the box focused.
    assert by_case["home"]["onLoad"] == {"name": "q", "value": ""}, by_case["home"]
    # "/" outside a field focuses the box, on the same page when it has one, else on the home
    # page; the slash itself is not typed into it.
    assert by_case["slash on the results page"]["after"] == {"name": "q", "value": "gardens"}
    assert by_case["slash on the results page"]["url"] == base(b) + "/?q=gardens"
    for case in ("slash on a page without the box", "slash on the library"):
        assert by_case[case]["after"] is not None and by_case[case]["after"]["name"] == "q", by_case[case]
        assert "/" not in by_case[case]["after"]["value"], by_case[case]
    # In a field "/" is a character like any other; with a modifier it is left to the browser.
    typed = by_case["slash typed into a field"]
    assert typed["url"] == base(b) + "/add" and typed["after"] == {"name": "url", "value": "/"}, typed
    control = by_case["control and slash"]
    assert control["url"] == base(b) + "/about" and (control["after"] or {}).get("name") != "q", control
