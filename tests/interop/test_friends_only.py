"""Sharing with friends only, on a loopback mesh through a reference transport node: a reference
client that identifies is refused and remembered as asking, then approved through the owner's page
and served; two instances of the built program, one asking the other, through approval, removal
and ignoring; and the asking list under a flood of identities, each on a link of its own."""
import html
import json
import os
import re
import sys
import time
from pathlib import Path

import pytest

import mesh

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import wrenlet_harness  # noqa: E402

WRENLET_BIN = os.environ.get("WRENLET_BIN")
pytestmark = pytest.mark.skipif(not WRENLET_BIN or not os.path.exists(WRENLET_BIN), reason="program not built")

SITES = {"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""}
WAITING = "That instance shares with friends only; your request was sent."
REFUSAL = {"error": "sharing disabled"}
MAX_ASKING = 200  # identities the asking list keeps


@pytest.fixture
def start_program(transport_node):
    hub = wrenlet_harness.LoopbackHub()
    boxes, programs = [], []

    def start(settings):
        box = wrenlet_harness.Sandbox(hub.url, transport_port=transport_node,
                                      settings=dict(settings, semantic_search="0"))
        boxes.append(box)
        program = wrenlet_harness.Program(box, ["--port", str(wrenlet_harness.free_port_run())], binary=WRENLET_BIN)
        programs.append(program)
        program.wait_for_banner(timeout=60)
        line = program.wait_for(lambda l: l.startswith("Destination hash: "), timeout=5)
        dest = re.match(r"Destination hash: <([0-9a-f]{32})>", line).group(1)
        return box, wrenlet_harness.Browser(program), dest

    try:
        yield start
    finally:
        for p in programs:
            p.stop()
        for b in boxes:
            b.cleanup()
        hub.close()


def asking_rows(page):
    """The asking list as the subscriptions page shows it: (identity hash, name) per row."""
    section = page[page.index("<h3>asked to follow you</h3>"):page.index("<h3>friends list</h3>")]
    return [(h, html.unescape(n)) for h, n in re.findall(r"<tr><td><code>([0-9a-f]{32})</code></td><td>([^<]*)</td>",
                                                         section)]


def message(page):
    m = re.search(r'<p class="message (ok|error)" role="(?:status|alert)" id="subscriptions-message">([^<]*)</p>', page)
    return (m.group(1), html.unescape(m.group(2))) if m else None


def ask(peer_config, dest, identity=None, name=None):
    data = dict(SITES, query={"name": [name]} if name else {})
    argv = mesh.ref_peer() + ["request", "--config", peer_config(), "--dest", dest, "--data", json.dumps(data),
                              "--request-timeout", "10"]
    if identity:
        argv += ["--identity", str(identity)]
    out = mesh.run_once(argv)
    assert "error" not in out, out
    return out["results"][0]["response"]


def test_reference_client_is_refused_remembered_approved_and_served(start_program, peer_config, tmp_path):
    box, owner, dest = start_program({"sharing_enabled": "friends", "site_name": "alice"})
    ident_file = tmp_path / "ref_id"
    ref_hash = mesh.run_once(mesh.ref_peer() + ["identity", "--write", str(ident_file)])["identity_hash"]
    time.sleep(0.5)

    # Unidentified, then identified: the refusal peers know, marked friends only.
    for identity in (None, ident_file):
        answer = ask(peer_config, dest, identity, name="Ref <peer>")
        assert answer["status"] == 403 and answer["content_type"] == "application/json", answer
        assert json.loads(answer["body"]) == REFUSAL
        assert answer["headers"] == {"Access-Control-Allow-Origin": "*", "X-Wrenlet-Sharing": "friends-only"}
    page = owner.get("/subscriptions")[1]
    assert asking_rows(page) == [(ref_hash, "Ref <peer>")], page

    # The owner's browser gets nothing over HTTP either: any page could read that answer.
    status, _ = owner.get("/api/sites")
    assert status == 403

    page = owner.post("/subscriptions/friends/approve", {"identity_hash": ref_hash})[1]
    assert message(page) == ("ok", "Approved %s: it is on your friends list now." % ref_hash)
    assert asking_rows(page) == [] and "<li><code>%s</code>" % ref_hash in page
    answer = ask(peer_config, dest, ident_file)
    assert answer["status"] == 200 and json.loads(answer["body"])["name"] == "alice", answer
    assert ask(peer_config, dest)["status"] == 403, "an unidentified link is still a stranger"

    # Removed, then pasted back in as the tools print a hash.
    owner.post("/subscriptions/friends/remove", {"identity_hash": ref_hash})
    assert ask(peer_config, dest, ident_file)["status"] == 403
    page = owner.post("/subscriptions/friends/add", {"identity_hash": "<%s>" % ref_hash.upper()})[1]
    assert message(page) == ("ok", "Added %s to your friends list." % ref_hash)
    assert ask(peer_config, dest, ident_file)["status"] == 200


def test_two_instances_ask_approve_sync_and_ignore(start_program):
    sharer_box, sharer, sharer_dest = start_program({"sharing_enabled": "friends", "site_name": "alice"})
    me_box, me, _ = start_program({"site_name": "bob"})
    about = me.get("/about")[1]
    my_hash = re.search(r'<pre id="identity-hash">([0-9a-f]{32})</pre>', about).group(1)
    assert my_hash == me_box.setting("identity_hash")
    assert "This instance is private." in about
    assert "This instance shares its index with friends only" in sharer.get("/about")[1]

    # Asking: refused as a report, the subscription kept for the sync after the approval.
    page = me.post("/subscriptions/add", {"dest_hash": sharer_dest})[1]
    assert message(page) == ("ok", WAITING), page
    sub_id = re.search(r'href="/subscriptions/browse/(\d+)"', page).group(1)
    assert asking_rows(sharer.get("/subscriptions")[1]) == [(my_hash, "bob")]

    page = sharer.post("/subscriptions/friends/approve", {"identity_hash": my_hash})[1]
    assert message(page)[0] == "ok"
    page = me.post("/subscriptions/sync/" + sub_id, {})[1]
    assert message(page) == ("ok", "Synced 0 site(s) from alice."), page

    # Removed from the friends list: asking again, listed again; ignored: refused, never listed again.
    sharer.post("/subscriptions/friends/remove", {"identity_hash": my_hash})
    assert message(me.post("/subscriptions/sync/" + sub_id, {})[1]) == ("ok", WAITING)
    assert asking_rows(sharer.get("/subscriptions")[1]) == [(my_hash, "bob")]
    page = sharer.post("/subscriptions/friends/ignore", {"identity_hash": my_hash})[1]
    assert message(page) == ("ok", "Ignored %s: its requests stay refused." % my_hash)
    assert message(me.post("/subscriptions/sync/" + sub_id, {})[1]) == ("ok", WAITING)
    assert asking_rows(sharer.get("/subscriptions")[1]) == []
    # The subscription is still there, with the list from the approved sync.
    assert "alice" in me.get("/subscriptions")[1]

    # Sharing off says so, as it always did.
    sharer_box.store_settings({"sharing_enabled": "0"})
    page = me.post("/subscriptions/sync/" + sub_id, {})[1]
    assert message(page) == ("error", "That instance has sharing disabled."), page


def test_the_asking_list_keeps_the_latest_identities_under_a_flood(start_program, peer_config):
    _, owner, dest = start_program({"sharing_enabled": "friends", "site_name": "alice"})
    time.sleep(0.5)
    flood = MAX_ASKING + 25
    data = dict(SITES, query={"name": ["flood"]})
    out = mesh.run_once(mesh.ref_peer() + ["request", "--config", peer_config(), "--dest", dest, "--fresh-identities",
                                           "--repeat", str(flood), "--data", json.dumps(data),
                                           "--request-timeout", "10"], timeout=600)
    assert "error" not in out, out
    assert [r["response"]["status"] for r in out["results"]] == [403] * flood
    identities = [r["identity"] for r in out["results"]]
    assert len(set(identities)) == flood
    # The latest asked, most recent first; the earliest were pushed out.
    rows = asking_rows(owner.get("/subscriptions")[1])
    assert rows == [(h, "flood") for h in reversed(identities[-MAX_ASKING:])]
