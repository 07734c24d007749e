"""A friend's site list as hostile input, end to end: a reference peer stands in for the friend
and serves crafted lists to the built program, which subscribes and syncs through its web
interface. The program's memory is read from /proc around each sync."""
import json
import os
import re
import sqlite3
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

import mesh

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import wrenlet_harness  # noqa: E402

WRENLET_BIN = os.environ.get("WRENLET_BIN")
pytestmark = pytest.mark.skipif(not WRENLET_BIN or not os.path.exists(WRENLET_BIN), reason="program not built")

MIB = 1024 * 1024


def site(url, title="a page", note="", tags=()):
    return {"url": url, "title": title, "note": note, "tags": list(tags), "last_modified": "2024-03-01T12:00:00"}


def listing(sites):
    return json.dumps({"name": "alice", "sites": sites, "all_urls": sorted({s["url"] for s in sites})}, indent=2)


def memory(pid):
    """Peak and resident memory of a process, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return {key: int(fields[key].split()[0]) * 1024 for key in ("VmHWM", "VmRSS")}


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


@pytest.fixture
def friend(tmp_path, transport_node, peer_config, peers):
    """A reference peer serving a list, and the program subscribed to it (nothing synced yet)."""
    server = peers(mesh.ref_peer() + ["serve", "--config", peer_config(), "--status", "200", "--reuse-compression",
                                      "--body", listing([site("https://a.example/")])])
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    hub = wrenlet_harness.LoopbackHub()
    box = wrenlet_harness.Sandbox(hub.url, transport_port=transport_node, settings={"semantic_search": "0"})
    program = wrenlet_harness.Program(box, ["--port", str(wrenlet_harness.free_port_run())], binary=WRENLET_BIN)
    try:
        program.wait_for_banner(timeout=60)
        me = wrenlet_harness.Browser(program)
        me.timeout = 180
        page = me.post("/subscriptions/add", {"dest_hash": dest})[1]
        assert "\">Subscribed to alice.</p>" in page, page
        sub_id = re.search(r'href="/subscriptions/browse/(\d+)"', page).group(1)
        served = [0]

        def serve(text):
            served[0] += 1
            path = tmp_path / ("list%d.json" % served[0])
            path.write_text(text)
            server.send("body " + str(path))
            server.read("body")

        def sync():
            """The sync's message and the seconds it took."""
            started = time.monotonic()
            page = me.post("/subscriptions/sync/" + sub_id, {})[1]
            took = time.monotonic() - started
            found = re.search(r'<p class="message (?:ok|error)" role="(?:status|alert)"[^>]*>'
                              r"((?:Synced|The site list|Could not)[^<]*)</p>", page)
            assert found, page
            return found.group(1), took

        def stored(what="url, title, tags"):
            db = sqlite3.connect(os.path.join(box.data_dir, "index.db"), timeout=10)
            try:
                return db.execute("SELECT %s FROM remote_pages ORDER BY url" % what).fetchall()
            finally:
                db.close()

        def last_sync():
            db = sqlite3.connect(os.path.join(box.data_dir, "index.db"), timeout=10)
            try:
                return db.execute("SELECT last_sync FROM subscriptions").fetchone()[0]
            finally:
                db.close()

        yield SimpleNamespace(me=me, pid=program.proc.pid, sub_id=sub_id, serve=serve, sync=sync, stored=stored,
                              last_sync=last_sync)
    finally:
        program.stop()
        box.cleanup()
        hub.close()


def test_a_list_beyond_its_bounds_is_skipped_or_refused_in_little_memory(friend):
    # Sites beyond a per-entry bound are skipped and counted; the others are stored.
    good = [site("https://a.example/"), site("https://b.example/", tags=["x"]), site("https://c.example/")]
    friend.serve(listing(good + [site("https://many.example/", tags=["t%d" % i for i in range(65)]),
                                 site("https://long.example/", title="T" * 5000)]))
    message, _ = friend.sync()
    assert message == "Synced 3 site(s) from alice. Skipped 2 unusable or oversized site(s).", message
    expected = friend.stored()
    assert [row[0] for row in expected] == ["https://a.example/", "https://b.example/", "https://c.example/"]
    mark = friend.last_sync()

    # One site whose tags hold 21 million empty texts (63 MB of JSON, a few KB on the wire).
    friend.serve('{"name": "alice", "sites": [{"url": "https://evil.example/", "title": "t", "tags": ['
                 + '"",' * (21_000_000 - 1) + '""]}]}')
    before = memory(friend.pid)
    reset_peak(friend.pid)
    message, took = friend.sync()
    after = memory(friend.pid)
    assert message == ("The site list of that instance was refused: it holds more than 1000000 values. "
                       "Nothing was stored."), message
    assert friend.stored() == expected and friend.last_sync() == mark
    print("\nattack: %.1f s, peak %.0f MiB, resident %.0f -> %.0f MiB"
          % (took, after["VmHWM"] / MIB, before["VmRSS"] / MIB, after["VmRSS"] / MIB))
    assert after["VmHWM"] < 150 * MIB, after
    assert after["VmRSS"] < before["VmRSS"] + 20 * MIB, (before, after)

    # A harmless list near the byte bound: one text of 60 MiB, few values. That site is skipped.
    friend.serve(listing(good + [site("https://d.example/", note="n" * (60 * MIB))]))
    before = memory(friend.pid)
    reset_peak(friend.pid)
    message, took = friend.sync()
    after = memory(friend.pid)
    assert message == "Synced 3 site(s) from alice. Skipped 1 unusable or oversized site(s).", message
    assert friend.stored() == expected
    print("60 MiB list: %.1f s, peak %.0f MiB, resident %.0f -> %.0f MiB"
          % (took, after["VmHWM"] / MIB, before["VmRSS"] / MIB, after["VmRSS"] / MIB))
    assert after["VmHWM"] < 150 * MIB, after
    assert after["VmRSS"] < before["VmRSS"] + 20 * MIB, (before, after)


def test_the_sync_counts_addresses_stored_and_keeps_a_tag_with_commas_whole(friend):
    friend.serve(listing([site("https://a.example/", tags=["a,b,c", "d"]), site("https://b.example/"),
                          site("https://a.example/", title="named twice", tags=["a,b,c", "d"])]))
    message, _ = friend.sync()
    rows = friend.stored()
    assert message == "Synced %d site(s) from alice." % len(rows), (message, rows)
    assert rows == [("https://a.example/", "named twice", "a b c,d"), ("https://b.example/", "a page", "")]
    page = friend.me.get("/subscriptions/browse/" + friend.sub_id)[1]
    assert "named twice [a b c] [d]" in page, page
