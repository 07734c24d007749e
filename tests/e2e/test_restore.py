"""Backups through the built program: the JSON export with every page's text restored by upload
on a fresh instance whose sites are all offline (the same library and the same search results),
a large upload read with bounded memory, a deeply nested paste refused with bounded memory, and
the database backup taken while the program runs."""
import json
import os
import re
import sqlite3
import threading
import time
import uuid

import pytest

import netns_site
from test_transfer import fetch, message, not_saved, result_counts, wait_for_result
from wrenlet_harness import Browser, Sandbox, start_browser, start_trusting

netns = pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")

# A port of the namespace site where nothing listens: its sites are offline, and a fetch is
# refused at once without a packet leaving the machine.
OFFLINE = "https://%s:444" % netns_site.SITE_ADDRESS
WORDS = ["garden", "compost", "mesh", "radio", "solar", "library", "bicycle", "bread", "river", "caf\u00e9",
         "kettle", "window", "stone", "field", "orchard", "lantern"]


def upload(b, fields):
    """Posts the import form as a browser does: multipart, each field a (name, filename, bytes)."""
    if b.token is None:
        b.get("/")
    boundary = "----WrenletTest" + uuid.uuid4().hex
    body = bytearray()
    for name, filename, value in [("_csrf", None, b.token.encode())] + fields:
        disposition = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        body += b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode() + b"\r\n"
        if filename:
            body += b"Content-Type: application/json\r\n"
        body += b"\r\n" + value + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return b._request("POST", "/import", bytes(body), {"Content-Type": "multipart/form-data; boundary=" + boundary})


def peak_kib(program):
    with open("/proc/%d/status" % program.proc.pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


class AnonPeak:
    """The largest anonymous resident memory (heap and stacks, not the mapped pages of files such as
    the database, which are the system's file cache) the program reaches while the block runs."""

    def __init__(self, program):
        self.path = "/proc/%d/status" % program.proc.pid
        self.peak = self.start = self._read()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)

    def _read(self):
        with open(self.path) as f:
            return int(re.search(r"RssAnon:\s+(\d+) kB", f.read()).group(1))

    def _poll(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self._read())
            time.sleep(0.002)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self._read())

    def grown_mib(self):
        return (self.peak - self.start) / 1024


def fill(sandbox, n):
    """n pages at offline addresses, each with a title, note, summary, text, tags and its own date."""
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    for i in range(n):
        words = [WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(40)]
        cur = db.execute("INSERT INTO pages (url, title, body, note, summary, last_modified) VALUES (?, ?, ?, ?, ?, ?)",
                         ("%s/p/%d" % (OFFLINE, i), "Page %d %s" % (i, words[0]), " ".join(words) + " n%d" % i,
                          "note %d \u2014 %s" % (i, words[1]) if i % 3 else "", " ".join(words[:6]),
                          "2025-%02d-%02dT%02d:%02d:00" % (i % 12 + 1, i % 28 + 1, i % 24, i % 60)))
        for name in ({"mesh", "reading"} if i % 2 else {"w%d" % (i % 5)}):
            db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", (name,))
            tag_id = db.execute("SELECT id FROM tags WHERE name = ?", (name,)).fetchone()[0]
            db.execute("INSERT INTO page_tags (page_id, tag_id) VALUES (?, ?)", (cur.lastrowid, tag_id))
    db.commit()
    db.close()


def results(b, query):
    """The search results for query as shown (title, address, summary, tags), in order, over the
    first three pages, with the count."""
    found = []
    for p in (1, 2, 3):
        page = b.get("/?q=%s&p=%d" % (query, p))[1]
        found += re.findall(r'<p class="result-count">[^<]*', page)
        found += re.findall(r'<div class="result">(.*?)</div>', page, re.S)
    return found


QUERIES = ["garden", "compost%20radio", "n17", "caf%C3%A9", "mesh", "lantern%20stone"]


@netns
def test_restore_on_a_fresh_instance_with_every_site_offline(sandbox, hub, site):
    sandbox.store_settings({"semantic_search": "0"})
    first = start_trusting(sandbox, site.ca_file)
    try:
        fill(sandbox, 1000)
        b = Browser(first)
        status, headers, exported = fetch(first, "/export?text=1")
        assert status == 200 and len(json.loads(exported)) == 1000
        before = {q: results(b, q) for q in QUERIES}
        assert all(before.values()), before
    finally:
        first.stop()
    other = Sandbox(hub.url, settings={"semantic_search": "0"})
    second = None
    try:
        second = start_trusting(other, site.ca_file)
        b2 = Browser(second)
        status, _ = upload(b2, [("file", "wrenlet-export.json", exported.encode())])
        assert status == 302
        page = wait_for_result(b2, timeout=600)
        assert result_counts(page) == "Export file imported: 0 fetched, 1000 saved without fetching, 0 refused, 0 invalid."
        assert not_saved(page) == []
        # the same library: addresses, titles, notes, summaries, tags, dates and text, in order
        assert fetch(second, "/export?text=1")[2] == exported
        assert {q: results(b2, q) for q in QUERIES} == before
    finally:
        if second:
            second.stop()
        other.cleanup()


@netns
def test_summary_lists_each_refusal_and_keeps_the_rest(run, sandbox, site):
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    b = start_browser(run, sandbox, {"semantic_search": "0"})
    data = [{"url": OFFLINE + "/kept", "title": "Kept", "note": "why", "tags": ["a"], "text": "kept text"},
            {"url": "http://127.0.0.1:1/admin", "title": "Local"},
            {"url": OFFLINE + "/old", "title": "Old form"},
            {"url": OFFLINE + "/bad", "tags": [1]},
            "not an entry"]
    assert upload(b, [("file", "backup.json", json.dumps(data).encode())])[0] == 302
    page = wait_for_result(b)
    assert result_counts(page) == "Export file imported: 0 fetched, 2 saved without fetching, 1 refused, 2 invalid."
    listed = not_saved(page)
    assert listed[0].startswith("http://127.0.0.1:1/admin \u2014 URL resolves to blocked address")
    assert listed[1:] == [OFFLINE + "/bad \u2014 &quot;tags&quot; must be a list of text",
                          "entry 5 \u2014 not an object"]
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    rows = db.execute("SELECT url, title, note, body FROM pages ORDER BY id").fetchall()
    db.close()
    assert rows == [(OFFLINE + "/kept", "Kept", "why", "kept text"), (OFFLINE + "/old", "Old form", "", "")]


def test_large_upload_is_read_with_bounded_memory(app):
    b = Browser(app)
    # 24 MiB of entries whose addresses the target check refuses at once: the reading is measured
    text = "x" * (120 * 1024)
    data = json.dumps([{"url": "http://127.0.0.1:1/%d" % i, "title": "t", "text": text} for i in range(200)]).encode()
    assert len(data) > 16 * 1024 * 1024
    b.get("/import")
    before = peak_kib(app)
    with AnonPeak(app) as anon:
        status, _ = upload(b, [("file", "big.json", data)])
        assert status == 302
        page = wait_for_result(b)
    assert result_counts(page) == "Export file imported: 0 fetched, 0 saved without fetching, 200 refused, 0 invalid."
    grown_mib = anon.grown_mib()
    print("anonymous memory grew by %.1f MiB for a %.1f MiB upload (peak resident, file pages included: %.1f MiB)"
          % (grown_mib, len(data) / 2**20, (peak_kib(app) - before) / 1024))
    # received into a file and read from it one entry at a time: far less than the upload itself
    assert grown_mib < 16
    assert not [f for f in os.listdir(app.sandbox.data_dir) if f.startswith(("upload-", "import-"))]


def test_deeply_nested_paste_is_refused_with_bounded_memory(app):
    b = Browser(app)
    nested = ("[" * (2700 * 1024) + "]" * (2700 * 1024)).encode()
    b.get("/import")
    before = peak_kib(app)
    status, page = upload(b, [("data", None, nested)])
    assert status == 200 and message(page) == "Nested more than 8 levels deep."
    grown_mib = (peak_kib(app) - before) / 1024
    print("peak memory grew by %.1f MiB for a %.1f MiB paste" % (grown_mib, len(nested) / 2**20))
    assert grown_mib < 4 * len(nested) / 2**20


def test_database_backup_while_the_program_writes(app, sandbox):
    b = Browser(app)
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"), timeout=10)
    for i in range(200):
        db.execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, '')",
                   ("https://example.org/%d" % i, "T%d" % i, "text %d" % i))
    db.commit()
    # a writer keeps going on its own connection while the copy is taken
    db.execute("INSERT INTO pages (url, title, body, note) VALUES ('https://example.org/open', 'open', '', '')")
    status, headers, body = fetch_bytes(app, "/export/database")
    db.commit()
    db.close()
    assert status == 200
    assert headers["Content-Disposition"] == "attachment; filename=wrenlet-backup.db"
    copy = os.path.join(sandbox.root, "copy.db")
    with open(copy, "wb") as f:
        f.write(body)
    restored = sqlite3.connect(copy)
    assert restored.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    # the uncommitted row is not in the snapshot; everything committed is
    assert restored.execute("SELECT COUNT(*) FROM pages").fetchone()[0] == 200
    assert restored.execute("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'text'").fetchone()[0] == 200
    restored.close()
    assert not [f for f in os.listdir(sandbox.data_dir) if f.startswith("backup-")]


def fetch_bytes(program, path):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=60)
    conn.request("GET", path, headers={"Host": "localhost"})
    resp = conn.getresponse()
    body = resp.read()
    headers = dict(resp.getheaders())
    conn.close()
    return resp.status, headers, body
