"""The settings page ("customize") through the built program: what it shows, the storing rules of a
save, the transport fields' checks and the template reset."""
import html
import os
import re
import sqlite3

from wrenlet_harness import start_browser

DEFAULT_TEMPLATE = ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
                    '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
                    '<meta name="referrer" content="no-referrer">\n'
                    '<meta http-equiv="x-dns-prefetch-control" content="off">\n<title>{{title}}</title>\n'
                    '<link rel="stylesheet" href="/static/wrenlet.css">\n'
                    '<link rel="icon" href="/static/wrenlet.svg" type="image/svg+xml">\n'
                    '<link rel="search" type="application/opensearchdescription+xml" title="wrenlet" '
                    'href="/opensearch.xml">\n</head>\n<body>\n'
                    '<main>\n{{content}}\n</main>\n</body>\n</html>')
SAVED = "Saved. Restart Wrenlet for mesh network changes to take effect."
BAD_PORT = "Port must be a number from 1 to 65535."
BAD_HOST = "Host must not contain spaces or control characters."
MODEL_ID = "Snowflake/snowflake-arctic-embed-s"


def db_exec(sandbox, sql, params=()):
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"), timeout=10)
    try:
        cur = db.execute(sql, params)
        db.commit()
        return cur.lastrowid
    finally:
        db.close()


def textarea(page):
    return html.unescape(re.search(r'<textarea name="template"[^>]*>(.*?)</textarea>', page, re.S).group(1))


def input_value(page, name):
    return html.unescape(re.search(r'<input type="text" name="%s" value="([^"]*)"' % name, page).group(1))


def checkbox(page, name):
    """The checkbox's attributes, without its change script."""
    tag = re.search(r'<input type="checkbox"[^>]* name="%s"[^>]*>' % name, page).group(0)
    return set(re.sub(r'\s*onchange="[^"]*"', "", tag)[len("<input "):-1].split())


def test_fresh_page_and_bookmarklet(run, sandbox):
    b = start_browser(run, sandbox)
    status, page = b.get("/style")
    assert status == 200
    assert "<h1>customize</h1>" in page and "<h2>name your search engine</h2>" in page
    # The settings page keeps the built-in frame with its navigation bar.
    assert '<a href="/style">customize</a>' in page
    assert "checked" not in checkbox(page, "semantic_search")
    assert "checked" not in checkbox(page, "use_reranker") and "disabled" in checkbox(page, "use_reranker")
    # The box's script: ticking it enables the reranker box (run in the browser suite).
    assert "<script>" in page and "getElementById('reranker').disabled = d" in page
    assert '<div id="ai-extras" class="dimmed">' in page
    assert textarea(page) == DEFAULT_TEMPLATE
    assert "Default: reticulum.betweentheborders.com:4242" in page
    assert input_value(page, "transport_host") == "127.0.0.1"
    assert input_value(page, "transport_port") == str(sandbox.transport_port)
    assert input_value(page, "site_name") == "wrenlet"
    assert 'target="_blank" rel="noreferrer noopener">discover more nodes</a>' in page

    token = sandbox.setting("bookmark_token")
    assert re.fullmatch(r"[0-9a-f]{32}", token)
    link = re.search(r'<a href="(javascript:[^"]*)">\+ save to wrenlet</a>', page)
    assert link, page
    script = html.unescape(link.group(1))
    assert script.startswith("javascript:void(")
    assert "'http://localhost:%d/bookmark?url='+encodeURIComponent(location.href)+'&token=%s'" % (
        b.program.port, token) in script
    assert "alert('wrenlet not running')" in script


def test_save_rules(run, sandbox):
    b = start_browser(run, sandbox, {"semantic_search": "1", "use_reranker": "1", "sharing_enabled": "1"})
    cases = [
        # (fields sent, expected settings)
        ({"site_name": "  My  Search \t", "semantic_search": "1", "use_reranker": "1"},
         {"site_name": "My  Search", "semantic_search": "1", "use_reranker": "1", "sharing_enabled": "0"}),
        # The reranker box is disabled while semantic search is off and sends nothing.
        ({"site_name": "   ", "sharing_enabled": "on"},
         {"site_name": "wrenlet", "semantic_search": "0", "use_reranker": "0", "sharing_enabled": "1"}),
        ({}, {"site_name": "wrenlet", "sharing_enabled": "0"}),
        # The three sharing choices; a value no choice sends counts as the old box ticked.
        ({"sharing_enabled": "friends"}, {"sharing_enabled": "friends"}),
        ({"sharing_enabled": "0"}, {"sharing_enabled": "0"}),
        ({"sharing_enabled": "1"}, {"sharing_enabled": "1"}),
        ({"template": DEFAULT_TEMPLATE}, {"custom_template": ""}),
        ({"template": "\n\n  " + DEFAULT_TEMPLATE + "\n \n"}, {"custom_template": ""}),
        ({"template": DEFAULT_TEMPLATE.replace("\n", "\r\n")}, {"custom_template": ""}),
        ({"template": "<p>mine</p>\r\n{{content}}\r<i>x</i>\r\n\r\n "},
         {"custom_template": "<p>mine</p>\n{{content}}\n<i>x</i>\n\n "}),
    ]
    for fields, expected in cases:
        status, page = b.post("/style", fields)
        # Switching semantic search on adds a word on the model's download (tested with the reindex page).
        # No mesh setting was sent: a plain "Saved." with nothing refused.
        assert status == 200 and '<p class="message ok" role="status">Saved.' in page, fields
        assert SAVED not in page and 'role="alert"' not in page, fields
        if fields.get("semantic_search"):
            assert "checked" in checkbox(page, "semantic_search") and "checked" in checkbox(page, "use_reranker")
            assert "disabled" not in checkbox(page, "use_reranker") and '<div id="ai-extras">' in page
        for key, value in expected.items():
            assert sandbox.setting(key) == value, (fields, key)
        if "sharing_enabled" in expected:
            # The stored choice is the one checked, and the only one.
            assert page.count('name="sharing_enabled"') == 3
            assert len(re.findall(r'name="sharing_enabled" value="[^"]*" checked>', page)) == 1
            assert '<input type="radio" name="sharing_enabled" value="%s" checked>' % expected["sharing_enabled"] in page

    # The stored template is offered as stored and frames the other pages, not this one.
    page = b.get("/style")[1]
    assert textarea(page) == "<p>mine</p>\n{{content}}\n<i>x</i>\n\n "
    assert '<a href="/style">customize</a>' in page
    about = b.get("/about")[1]
    assert about.startswith("<p>mine</p>\n<h1>") and "customize" not in about

    status, page = b.post("/style/reset", {})
    assert status == 200 and '<p class="message ok" role="status">Template reset to default.</p>' in page
    assert sandbox.setting("custom_template") == ""
    assert textarea(page) == DEFAULT_TEMPLATE
    assert '<a href="/style">customize</a>' in b.get("/about")[1]


def test_transport_fields(run, sandbox):
    b = start_browser(run, sandbox)
    port = str(sandbox.transport_port)

    # Empty fields keep the stored values, and the page shows them again.
    page = b.post("/style", {"transport_host": "  ", "transport_port": " "})[1]
    assert sandbox.setting("transport_host") == "127.0.0.1" and sandbox.setting("transport_port") == port
    assert input_value(page, "transport_host") == "127.0.0.1" and input_value(page, "transport_port") == port

    page = b.post("/style", {"transport_host": " node.example.org ", "transport_port": " 4243 "})[1]
    assert BAD_PORT not in page and BAD_HOST not in page
    assert '<p class="message ok" role="status">%s</p>' % SAVED in page
    assert sandbox.setting("transport_host") == "node.example.org" and sandbox.setting("transport_port") == "4243"

    for bad_port in ("0", "65536", "-1", "+80", "80x", "1.5", "eighty", "4 242", "99999999999999999999", "٤٢٤٢"):
        page = b.post("/style", {"transport_port": bad_port, "site_name": "kept " + bad_port})[1]
        # The refused field is not reported saved; it shows what was typed, tied to the refusal.
        assert ('<p class="message error" role="alert" id="settings-refusal">Not saved: %s</p>'
                '<p class="message ok" role="status">The other settings were saved.</p>' % BAD_PORT) in page, bad_port
        assert "Saved." not in page, bad_port
        assert input_value(page, "transport_port") == bad_port, bad_port
        assert re.search(r'name="transport_port" value="[^"]*" id="transport-port" placeholder="port" size="6" '
                         r'aria-invalid="true" aria-describedby="settings-refusal"', page), bad_port
        assert input_value(page, "site_name") == "kept " + bad_port
        assert sandbox.setting("transport_port") == "4243", bad_port
        # The other settings are saved all the same.
        assert sandbox.setting("site_name") == "kept " + bad_port
    for good_port, stored in (("1", "1"), ("65535", "65535"), ("08080", "8080")):
        assert BAD_PORT not in b.post("/style", {"transport_port": good_port})[1]
        assert sandbox.setting("transport_port") == stored

    for bad_host in ("node example", "node\texample", "node\x01example", "node\x7fexample", "node\u0085example",
                     "node\u00a0example", "node\nexample"):
        page = b.post("/style", {"transport_host": bad_host})[1]
        assert BAD_HOST in page and BAD_PORT not in page, repr(bad_host)
        assert sandbox.setting("transport_host") == "node.example.org", repr(bad_host)
    page = b.post("/style", {"transport_host": "a b", "transport_port": "0"})[1]
    assert '<p class="message error" role="alert" id="settings-refusal">Not saved: %s %s</p>' % (BAD_HOST, BAD_PORT) in page
    assert input_value(page, "transport_host") == "a b" and input_value(page, "transport_port") == "0"
    # A good host beside a refused port: the host is saved, and the restart is named for it.
    page = b.post("/style", {"transport_host": "127.0.0.9", "transport_port": "x"})[1]
    assert sandbox.setting("transport_host") == "127.0.0.9"
    assert ('<p class="message ok" role="status">The other settings were saved. Restart Wrenlet for mesh network '
            'changes to take effect.</p>') in page


def test_start_up_uses_the_saved_transport_node(run, sandbox):
    b = start_browser(run, sandbox)
    b.post("/style", {"transport_host": "127.0.0.2", "transport_port": "4999"})
    b.program.stop()
    start_browser(run, sandbox)
    with open(os.path.join(sandbox.rns_dir, "config")) as f:
        config = f.read()
    assert "target_host = 127.0.0.2" in config and "target_port = 4999" in config


def test_a_template_of_many_markers_cannot_make_pages_large(run, sandbox):
    b = start_browser(run, sandbox)
    about_alone = len(b.get("/about")[1])

    # Beyond the bound: nothing of the save is stored, and the page says why.
    huge = "<p>mine</p>" + "{{content}}" * 200000
    status, page = b.post("/style", {"template": huge, "site_name": "not saved"})
    assert status == 200
    assert ('<p class="message error" role="alert" id="settings-refusal">Not saved: the template holds %d bytes, and a template may hold at most 262144 bytes (256 KiB).</p>'
            % len(huge)) in page
    # Everything typed comes back, to be shortened and sent again.
    assert input_value(page, "site_name") == "not saved" and textarea(page) == huge
    assert sandbox.setting("custom_template") is None and sandbox.setting("site_name") is None
    assert '<a href="/style">customize</a>' in page

    # Within it, many markers: the page goes in at the first, the others are dropped.
    many = "<p>mine</p>" + "{{content}}" * 20000
    page = b.post("/style", {"template": many})[1]
    assert '<p class="message ok" role="status">Saved. Pages show their content at the first {{content}} only.</p>' in page
    about = b.get("/about")[1]
    assert about.startswith("<p>mine</p>") and about.count("<h1>wrenlet</h1>") == 1 and "{{content}}" not in about
    assert len(about) < about_alone + len("<p>mine</p>")

    # A larger one stored by an earlier version is passed over for the built-in frame; the
    # settings page keeps that frame in any case and offers the stored text for repair.
    db_exec(sandbox, "UPDATE settings SET value = ? WHERE key = 'custom_template'", (huge,))
    status, about = b.get("/about")
    assert status == 200 and about.count("<h1>wrenlet</h1>") == 1 and '<a href="/style">customize</a>' in about
    assert len(about) < 2 * about_alone
    page = b.get("/style")[1]
    assert '<a href="/style">customize</a>' in page and textarea(page) == huge


def test_a_page_drawn_during_saves_shows_one_save_whole(run, sandbox):
    import threading
    b = start_browser(run, sandbox)
    saves = [{"site_name": "Alpha", "sharing_enabled": "1"}, {"site_name": "Beta"}]
    shown, errors, done = [], [], threading.Event()
    b.post("/style", saves[0])

    def read():
        from wrenlet_harness import Browser
        reader = Browser(b.program)
        while not done.is_set():
            try:
                page = reader.get("/about")[1]
            except Exception as e:  # noqa: BLE001 (reported below)
                errors.append(repr(e))
                return
            nav = re.search(r'<li class="site"><a href="/">([^<]*)</a></li>', page)
            h1 = re.search(r"<h1>([^<]*)</h1>", page)
            shown.append((nav.group(1) if nav else None, h1.group(1) if h1 else None,
                          "This instance shares its index publicly." in page))

    readers = [threading.Thread(target=read) for _ in range(2)]
    for t in readers:
        t.start()
    try:
        for i in range(150):
            assert b.post("/style", saves[i % 2])[0] == 200
    finally:
        done.set()
        for t in readers:
            t.join()
    assert not errors, errors
    assert len(shown) > 20
    # Alpha is saved with sharing on and Beta with it off: a page showing any other pair drew half a save.
    halves = [s for s in shown if s not in {("Alpha", "Alpha", True), ("Beta", "Beta", False)}]
    assert not halves, "%d of %d pages mixed two saves, e.g. %r" % (len(halves), len(shown), halves[:3])
