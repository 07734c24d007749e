"""Sync of a large site list between two instances of the program through a reference transport
node (rnsd) on loopback, beside a reference client (Python RNS) fetching the same list from the
same sharer.

    cmake --build build --target wrenlet
    .deps/venv/bin/python bench/peers/sync_bench.py [--build build] [--sites 10000] [--repeat 5]

The sharer's store is filled directly in its SQLite database before it starts (its schema comes
from a first, short start). Both instances run with semantic search off, so a sync stores rows
and their full-text entries but computes no vectors. Every figure is a median over --repeat
rounds; one round on the subscriber is: remove the subscription, subscribe again (a full fetch,
nothing stored), sync (a full fetch, every site stored), sync again (a delta with nothing in it).
Times are taken by the browser side, from sending the POST to the end of the answer.
"""
import argparse
import json
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "interop"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import mesh  # noqa: E402
import wrenlet_harness  # noqa: E402

WORDS = ("garden compost mulch seed soil tomato pepper bean pruning orchard apple pear hedge water "
         "rain barrel tool shed spade fork rake hoe trowel glove winter summer spring autumn frost "
         "greenhouse cold frame raised bed path gravel lawn meadow flower bulb herb mint basil").split()
TAGS = ["garden", "tools", "compost", "trees", "water", "seeds", "soil", "reading", "howto", "shop"]


def fill_store(db_path, count, seed=1):
    """count pages with titles, a note on one in three, zero to three tags and spread dates."""
    rng = random.Random(seed)
    db = sqlite3.connect(db_path)
    db.execute("PRAGMA foreign_keys = ON")
    tag_ids = []
    for name in TAGS:
        db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", (name,))
        tag_ids.append(db.execute("SELECT id FROM tags WHERE name = ?", (name,)).fetchone()[0])
    for i in range(count):
        words = [rng.choice(WORDS) for _ in range(rng.randint(4, 9))]
        title = " ".join(words).capitalize()
        note = " ".join(rng.choice(WORDS) for _ in range(12)) if i % 3 == 0 else ""
        body = " ".join(rng.choice(WORDS) for _ in range(200))
        url = "https://site%d.example/%s/%d" % (i % 700, words[0], i)
        stamp = "2025-%02d-%02dT%02d:%02d:%02d" % (1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60)
        cur = db.execute("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, ?, ?, ?)",
                         (url, title, body, note, stamp))
        for tag_id in rng.sample(tag_ids, rng.randint(0, 3)):
            db.execute("INSERT INTO page_tags (page_id, tag_id) VALUES (?, ?)", (cur.lastrowid, tag_id))
    db.commit()
    db.close()


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for %d" % pid)


def timed(fn, *args):
    t0 = time.monotonic()
    out = fn(*args)
    return (time.monotonic() - t0) * 1000, out


def expect(page, pattern):
    if not re.search(pattern, page):
        raise RuntimeError("unexpected answer (wanted %r): %s" % (pattern, page[:2000]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--sites", type=int, default=10000)
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    binary = str(Path(args.build) / "wrenlet")
    tmp = Path(tempfile.mkdtemp(prefix="sync-bench-"))
    port = mesh.free_port()
    mesh.write_transport_config(tmp / "rnsd", port)
    rnsd = subprocess.Popen([str(mesh.VENV_BIN / "rnsd"), "--config", str(tmp / "rnsd")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    hub = wrenlet_harness.LoopbackHub()
    boxes, programs = [], []

    def start(box):
        program = wrenlet_harness.Program(box, ["--port", str(wrenlet_harness.free_port_run())], binary=binary)
        programs.append(program)
        program.wait_for_banner(timeout=60)
        return program

    try:
        mesh.wait_port(port)
        sharer_box = wrenlet_harness.Sandbox(hub.url, transport_port=port, settings={
            "sharing_enabled": "1", "site_name": "bench", "semantic_search": "0"})
        receiver_box = wrenlet_harness.Sandbox(hub.url, transport_port=port, settings={"semantic_search": "0"})
        boxes += [sharer_box, receiver_box]

        first = start(sharer_box)
        first.stop()
        t_fill, _ = timed(fill_store, os.path.join(sharer_box.data_dir, "index.db"), args.sites)
        sharer = start(sharer_box)
        line = sharer.wait_for(lambda l: l.startswith("Destination hash: "), timeout=10)
        dest = re.match(r"Destination hash: <([0-9a-f]{32})>", line).group(1)
        receiver = start(receiver_box)
        hwm_idle = vm_hwm_kib(receiver.proc.pid)
        sharer_web, me = wrenlet_harness.Browser(sharer), wrenlet_harness.Browser(receiver)
        me.timeout = 300
        time.sleep(1.5)

        # The list as the sharer builds it, over its own gateway: no mesh in the way.
        build_ms = []
        for _ in range(args.repeat):
            ms, (status, body) = timed(sharer_web.get, "/api/sites")
            assert status == 200
            build_ms.append(ms)
        list_bytes = len(body.encode())
        assert len(json.loads(body)["sites"]) == args.sites

        # The reference client: the same request map, a fresh link per request, as our sync does.
        def reference(query, repeat):
            request = {"method": "GET", "path": "/api/sites", "query": query, "body": {}, "gateway_host": ""}
            cfg = str(mesh.write_peer_config(tempfile.mkdtemp(dir=tmp), port))
            out = mesh.run_once(mesh.ref_peer() + ["request", "--config", cfg, "--dest", dest,
                                                   "--repeat", str(repeat), "--data", json.dumps(request),
                                                   "--request-timeout", "120"], timeout=1800)
            if "error" in out:
                raise RuntimeError("reference client: " + out["error"])
            for r in out["results"]:
                if r["response"].get("status") != 200:
                    raise RuntimeError("reference client got status %r" % r["response"].get("status"))
            return out["results"]

        # The first subscribe also waits for the path; later rounds find it known.
        first_subscribe_ms, (_, page) = timed(me.post, "/subscriptions/add", {"dest_hash": dest})
        expect(page, r">Subscribed to bench\.</p>")
        sub_id = re.search(r'href="/subscriptions/browse/(\d+)"', page).group(1)
        # Ours and the reference take turns, so that load from outside falls on both alike.
        subscribe_ms, sync_ms, delta_ms, ref_link, ref_request, ref_ms = [], [], [], [], [], []
        for _ in range(args.repeat):
            assert me.post("/subscriptions/delete/" + sub_id, {})[0] == 302
            ms, (_, page) = timed(me.post, "/subscriptions/add", {"dest_hash": dest})
            expect(page, r">Subscribed to bench\.</p>")
            sub_id = re.search(r'href="/subscriptions/browse/(\d+)"', page).group(1)
            subscribe_ms.append(ms)
            ms, (_, page) = timed(me.post, "/subscriptions/sync/" + sub_id, {})
            expect(page, r">Synced %d site\(s\) from bench\.</p>" % args.sites)
            sync_ms.append(ms)
            ms, (_, page) = timed(me.post, "/subscriptions/sync/" + sub_id, {})
            expect(page, r">Synced 0 site\(s\) from bench\.</p>")
            delta_ms.append(ms)
            r = reference({}, 1)[0]
            if r.get("body_size") != list_bytes:
                raise RuntimeError("reference client got %r bytes" % r.get("body_size"))
            ref_link.append(r["link_ms"])
            ref_request.append(r["request_ms"])
            ref_ms.append(r["link_ms"] + r["request_ms"])
        ref_delta = [r["link_ms"] + r["request_ms"]
                     for r in reference({"since": ["9999-12-31T00:00:00"]}, args.repeat)]
        hwm_peak = vm_hwm_kib(receiver.proc.pid)
        hwm_sharer = vm_hwm_kib(sharer.proc.pid)

        med = statistics.median
        print("sites: %d, list: %.2f MB of JSON, store filled in %.1f s; medians of %d rounds"
              % (args.sites, list_bytes / 1e6, t_fill / 1000, args.repeat))
        print("%-58s %10s" % ("", "ms"))
        rows = [
            ("sharer builds the list (GET /api/sites over HTTP)", med(build_ms)),
            ("reference client: link", med(ref_link)),
            ("reference client: request and answer", med(ref_request)),
            ("reference client: link + request (A)", med(ref_ms)),
            ("ours: first subscribe, path discovery included", first_subscribe_ms),
            ("ours: subscribe (full fetch, nothing stored) (B)", med(subscribe_ms)),
            ("ours: sync button, first sync, %d sites stored (C)" % args.sites, med(sync_ms)),
            ("reference client: link + empty delta", med(ref_delta)),
            ("ours: sync button, empty delta", med(delta_ms)),
        ]
        for label, value in rows:
            print("%-58s %10.0f" % (label, value))
        sync_ratio = med(c / a for c, a in zip(sync_ms, ref_ms))
        print("ratio sync / reference (C/A): %.2f; subscribe / reference (B/A): %.2f (medians of the rounds' ratios)"
              % (sync_ratio, med(b / a for b, a in zip(subscribe_ms, ref_ms))))
        # The aims: a sync within 1.5 times the reference client's fetch, an empty delta within 100 ms.
        print("aims: sync / reference %.2f <= 1.5 %s; empty delta %.0f ms <= 100 ms %s"
              % (sync_ratio, "met" if sync_ratio <= 1.5 else "MISSED",
                 med(delta_ms), "met" if med(delta_ms) <= 100 else "MISSED"))
        print("receiver VmHWM: %.1f MiB after start, %.1f MiB after the syncs; sharer VmHWM %.1f MiB"
              % (hwm_idle / 1024, hwm_peak / 1024, hwm_sharer / 1024))
        print("per round, ms: subscribe %s; sync %s; reference %s; empty delta %s"
              % ([round(x) for x in subscribe_ms], [round(x) for x in sync_ms], [round(x) for x in ref_ms],
                 [round(x) for x in delta_ms]))
    finally:
        for program in programs:
            program.stop()
        for box in boxes:
            box.cleanup()
        hub.close()
        rnsd.terminate()
        rnsd.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
