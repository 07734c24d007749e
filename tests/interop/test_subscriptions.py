"""Two instances of the built program on one loopback mesh (a reference transport node): one
shares its list, the other subscribes to it through its own web interface, syncs, browses,
imports pages (fetched from a site in a network namespace) with the sharer's tags, syncs a delta,
finds the sharer's pages in its search, and removes the subscription; then the refusals of a
sharer with sharing off, and the wait for an instance that is not on the mesh."""
import os
import re
import sqlite3
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import netns_site  # noqa: E402
import wrenlet_harness  # noqa: E402

WRENLET_BIN = os.environ.get("WRENLET_BIN")
pytestmark = [
    pytest.mark.skipif(not WRENLET_BIN or not os.path.exists(WRENLET_BIN), reason="program not built"),
    pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace"),
]


@pytest.fixture
def two_instances(transport_node):
    hub = wrenlet_harness.LoopbackHub()
    site = netns_site.NetnsSite()
    boxes, programs = [], []
    try:
        def start(settings):
            box = wrenlet_harness.Sandbox(hub.url, transport_port=transport_node,
                                          settings=dict(settings, semantic_search="0"))
            box.env["SSL_CERT_FILE"] = site.ca_file
            boxes.append(box)
            program = wrenlet_harness.Program(box, ["--port", str(wrenlet_harness.free_port_run())],
                                              binary=WRENLET_BIN)
            programs.append(program)
            program.wait_for_banner(timeout=60)
            return box, program

        sharer_box, sharer = start({"sharing_enabled": "1", "site_name": "alice"})
        line = sharer.wait_for(lambda l: l.startswith("Destination hash: "), timeout=5)
        printed = re.match(r"Destination hash: (<[0-9a-f]{32}>)", line).group(1)
        _, subscriber = start({})
        yield site, sharer_box, wrenlet_harness.Browser(sharer), wrenlet_harness.Browser(subscriber), printed
    finally:
        for p in programs:
            p.stop()
        for b in boxes:
            b.cleanup()
        site.close()
        hub.close()


def test_subscribe_sync_import_search_and_remove(two_instances):
    site, sharer_box, sharer, me, printed_hash = two_instances
    for path, tags in [("/garden", "garden, tools"), ("/compost", "compost")]:
        assert "Indexed: " in sharer.post("/add", {"url": site.base + path, "tags": tags})[1]

    # Subscribe with the hash as the banner prints it, angle brackets and all.
    status, page = me.post("/subscriptions/add", {"dest_hash": printed_hash})
    assert status == 200 and "\">Subscribed to alice.</p>" in page, page
    sub_id = re.search(r'href="/subscriptions/browse/(\d+)"', page).group(1)

    page = me.post("/subscriptions/sync/" + sub_id, {})[1]
    assert "\">Synced 2 site(s) from alice.</p>" in page, page
    assert "last sync: never" not in page

    page = me.get("/subscriptions/browse/" + sub_id)[1]
    assert "<h1>browsing: alice</h1>" in page and "<p>2 site(s) available, 2 new</p>" in page, page
    assert "[garden] [tools]" in page

    page = me.post("/subscriptions/pick", {"sub_id": sub_id, "import_all": "1"})[1]
    assert "\">Imported 2 page(s). 0 error(s).</p>" in page, page
    mine = me.get("/?q=garden")[1]
    assert '<a href="/tags/garden" class="tag">[garden]</a> <a href="/tags/tools" class="tag">[tools]</a>' in mine
    assert "<p>2 site(s) available, 0 new</p>" in me.get("/subscriptions/browse/" + sub_id)[1]

    # The sharer adds a page and drops one; the next sync asks only for what changed since.
    time.sleep(1.1)
    assert "Indexed: " in sharer.post("/add", {"url": site.base + "/hostile", "tags": "mulch"})[1]
    db = sqlite3.connect(os.path.join(sharer_box.data_dir, "index.db"), timeout=10)
    db.execute("PRAGMA foreign_keys = ON")
    db.execute("DELETE FROM pages WHERE url = ?", (site.base + "/compost",))
    db.commit()
    db.close()
    page = me.post("/subscriptions/sync/" + sub_id, {})[1]
    assert "\">Synced 1 site(s) from alice.</p>" in page, page
    page = me.get("/subscriptions/browse/" + sub_id)[1]
    assert "<p>3 site(s) available, 1 new</p>" in page, page

    found = me.get("/?q=evil")[1]
    remote = found[found.index('<details class="remote" open>'):]
    assert "from alice (1)" in remote
    assert "Evil &lt;script&gt;alert(1)&lt;/script&gt; title" in remote and "<script>alert" not in found
    assert '<a href="%s/hostile" rel="noreferrer noopener">' % site.base in remote, remote
    assert "from alice (1)" in me.get("/?q=compost")[1]

    # Sharing switched off (settings are read at each request): a sync is refused and leaves the
    # stored rows and the sync time as they were.
    card = re.search(r"last sync: [^<]*", me.get("/subscriptions")[1]).group(0)
    sharer_box.store_settings({"sharing_enabled": "0"})
    page = me.post("/subscriptions/sync/" + sub_id, {})[1]
    assert "\">That instance has sharing disabled.</p>" in page and card in page, page
    assert "<p>3 site(s) available, 1 new</p>" in me.get("/subscriptions/browse/" + sub_id)[1]
    assert "from alice (1)" in me.get("/?q=evil")[1]
    sharer_box.store_settings({"sharing_enabled": "1"})

    status, _ = me.post("/subscriptions/delete/" + sub_id, {})
    assert status == 302
    for q in ("evil", "compost"):
        page = me.get("/?q=" + q)[1]
        assert "from alice" not in page and '<details class="remote"' not in page
    assert "sync all" not in me.get("/subscriptions")[1]

    # The peer refuses a new subscription, and the live list of one that has no rows yet.
    sharer_box.store_settings({"sharing_enabled": "0"})
    page = me.post("/subscriptions/add", {"dest_hash": printed_hash})[1]
    assert "\">That instance has sharing disabled.</p>" in page, page
    assert "href=\"/subscriptions/browse/" not in page
    sharer_box.store_settings({"sharing_enabled": "1"})
    page = me.post("/subscriptions/add", {"dest_hash": printed_hash})[1]
    assert "\">Subscribed to alice.</p>" in page, page
    sub_id = re.search(r'href="/subscriptions/browse/(\d+)"', page).group(1)
    sharer_box.store_settings({"sharing_enabled": "0"})
    status, page = me.get("/subscriptions/browse/" + sub_id)
    assert status == 200 and "\">That instance has sharing disabled.</p>" in page, page
    assert "<h1>subscriptions</h1>" in page and "browsing:" not in page

    # An instance that is not on the mesh: no path turns up within the path wait.
    absent = "00112233445566778899aabbccddeeff"
    started = time.monotonic()
    page = me.post("/subscriptions/add", {"dest_hash": absent})[1]
    waited = time.monotonic() - started
    assert "\">Could not reach that instance.</p>" in page, page
    assert 15 <= waited < 25, waited
    # Kept in the field to be corrected, and nowhere else: no subscription was made.
    assert page.count(absent) == 1 and ('value="%s"' % absent) in page
