"""Two instances of the built program on one home network and nothing else: each namespace's
mesh configuration enables only an AutoInterface bound to its device (the TCP transport it also
names is disabled, so the program keeps the file). A subscriber's stack on a third member of the
network fetches the site lists over the mesh, and one program subscribes to the other through its
own pages; a sharer with friends only refuses, lists, approves and then serves the other.

Every namespace is made and removed here; run under `flock /tmp/wrenlet-netns.lock`.
"""
import json
import os
import re
import sys
import time
from pathlib import Path

import pytest

import mesh
import netns_lan
from test_friends_only import WAITING, asking_rows, message
from test_program import store_pages

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import wrenlet_harness  # noqa: E402

WRENLET_BIN = os.environ.get("WRENLET_BIN")
pytestmark = [
    pytest.mark.skipif(not netns_lan.available(), reason="needs root and ip netns"),
    pytest.mark.skipif(not WRENLET_BIN or not os.path.exists(WRENLET_BIN), reason="program not built"),
    pytest.mark.skipif(not os.path.exists(mesh.sites_fetch()[0]), reason="sites_fetch not built"),
]

CONFIG = """[reticulum]
  enable_transport = False
  share_instance = No

[logging]
  loglevel = 4

[interfaces]
  [[Default Interface]]
    type = AutoInterface
    enabled = Yes
    devices = {device}

  [[TCP Transport]]
    type = TCPClientInterface
    enabled = no
    target_host = 127.0.0.1
    target_port = {port}
"""


@pytest.fixture
def lan():
    network = netns_lan.NetnsLan("abc", tag="prog")
    yield network
    network.close()


@pytest.fixture
def programs(lan):
    hub = wrenlet_harness.LoopbackHub()
    running = []

    def start(side, settings):
        box = wrenlet_harness.Sandbox(hub.url, settings=settings)
        config = CONFIG.format(device=lan.devices[side], port=box.transport_port)
        with open(os.path.join(box.rns_dir, "config"), "w") as f:
            f.write(config)
        program = wrenlet_harness.Program(box, binary="ip", args=("netns", "exec", lan.names[side], WRENLET_BIN))
        running.append((program, box))
        program.wait_for_banner(timeout=60)
        line = program.wait_for(lambda l: l.startswith("Destination hash: "), timeout=10)
        dest = re.match(r"Destination hash: <([0-9a-f]{32})>", line).group(1)
        with open(os.path.join(box.rns_dir, "config")) as f:
            assert f.read() == config  # kept as prepared
        return program, box, dest
    yield start
    for program, box in running:
        program.stop()
        box.cleanup()
    hub.close()


def fetch(lan, tmp_path, dest):
    config = netns_lan.auto_config(tmp_path / "subscriber", lan.devices["c"])
    return mesh.run_once(lan.prefix("c") + mesh.sites_fetch() + ["--config", config, "--dest", dest], timeout=60)


# Drives a program's pages from inside its namespace, where its interface listens on loopback:
# argv is the port, then (method, path, fields as JSON) triples; prints each answer's page.
BROWSE_IN_NAMESPACE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import wrenlet_harness
class Program:
    port = int(sys.argv[2])
browser = wrenlet_harness.Browser(Program())
answers = []
for method, path, fields in json.loads(sys.argv[3]):
    status, page = browser.get(path) if method == "GET" else browser.post(path, fields)
    answers.append([status, page])
print(json.dumps(answers))
"""


def browse(lan, side, program, steps):
    import subprocess
    e2e = str(Path(__file__).resolve().parent.parent / "e2e")
    out = subprocess.run(["ip", "netns", "exec", lan.names[side], sys.executable, "-c", BROWSE_IN_NAMESPACE,
                          e2e, str(program.port), json.dumps(steps)],
                         capture_output=True, text=True, timeout=120, check=True)
    return json.loads(out.stdout)


def test_site_lists_travel_between_programs_over_the_auto_interface_alone(lan, programs, tmp_path):
    sharing, sharing_box, sharing_dest = programs("a", {"sharing_enabled": "1", "site_name": "Zo\u00eb"})
    private, _, private_dest = programs("b", {})
    store_pages(sharing_box, [("https://old.example/", "Old", "2024-01-01T00:00:00", ["a"]),
                              ("https://new.example/", "Caf\u00e9", "2024-03-01T00:00:00", [])])
    for program in (sharing, private):
        assert not any("not supported by this stack" in l for l in program.seen), program.seen
        assert not any("AutoInterface" in l for l in program.seen), program.seen

    out = fetch(lan, tmp_path, sharing_dest)
    assert "result" in out, out
    listing = out["result"]
    assert listing["name"] == "Zo\u00eb"
    assert [s["url"] for s in listing["sites"]] == ["https://new.example/", "https://old.example/"]
    assert sorted(listing["all_urls"]) == ["https://new.example/", "https://old.example/"]

    out = fetch(lan, tmp_path, private_dest)
    assert out.get("kind") == "permission", out
    assert json.dumps(out["error"]) == json.dumps("That instance has sharing disabled.")

    # The private program subscribes to the sharing one through its own pages and syncs.
    (status, page), = browse(lan, "b", private, [["POST", "/subscriptions/add", {"dest_hash": "<%s>" % sharing_dest}]])
    assert status == 200 and "Subscribed to Zo" in page, page
    (_, page), = browse(lan, "b", private, [["GET", "/subscriptions", {}]])
    sub_id = re.search(r'action="/subscriptions/sync/(\d+)"', page).group(1)
    (status, page), = browse(lan, "b", private, [["POST", "/subscriptions/sync/" + sub_id, {}]])
    assert "Synced 2 site(s) from Zo" in page, page


def test_a_flood_of_forged_peers_does_not_keep_a_friend_out(lan, programs, tmp_path):
    """A member sends valid discovery tokens from 80 addresses every second: more than the
    program's peer table holds. A friend that joins the network during the flood (a reference
    peer serving a site list) is still reached, and subscribed to, within 10 seconds."""
    program, _, _ = programs("a", {})
    flood = mesh.Peer(lan.prefix("c") + [sys.executable, str(Path(__file__).resolve().parent / "token_flood.py"),
                                         lan.devices["c"], "80"])
    try:
        assert flood.proc.stdout.readline().strip() == "flooding"
        time.sleep(5)  # the table is full of forged peers, and they keep coming
        listing = {"name": "Friend", "sites": [{"url": "https://friend.example/", "title": "Friend's page",
                                                "note": "", "tags": [], "last_modified": ""}],
                   "all_urls": ["https://friend.example/"]}
        friend = mesh.Peer(lan.prefix("b") + mesh.ref_peer() +
                           ["serve", "--config", netns_lan.auto_config(tmp_path / "friend", lan.devices["b"]),
                            "--status", "200", "--body", json.dumps(listing)])
        try:
            friend_dest = friend.read("ready")["ready"]
            # The reference takes no peers in its first 1.9 s, so its first announce may go to no one;
            # wait until it knows the program, as a friend's long-running instance would.
            deadline = time.time() + 10
            while time.time() < deadline:
                friend.send("peers")
                if lan.addresses["a"] in friend.read("peers")["peers"][0]:
                    break
                time.sleep(0.2)
            started = time.time()
            (status, page), = browse(lan, "a", program, [["POST", "/subscriptions/add", {"dest_hash": friend_dest}]])
            took = time.time() - started
            assert status == 200 and "Subscribed to Friend" in page, page[-600:]
            assert took < 10, took
            print("friend reached during the flood in %.1f s" % took)
            assert flood.proc.poll() is None  # the flood went on throughout
        finally:
            friend.stop()
    finally:
        flood.stop()


def test_friends_only_over_the_auto_interface_alone(lan, programs):
    """A sharer with friends only refuses the other program, lists it as asking, and serves its next
    sync once approved through the page; removed and then ignored, it is refused and listed no more."""
    sharer, sharer_box, sharer_dest = programs("a", {"sharing_enabled": "friends", "site_name": "alice",
                                                     "semantic_search": "0"})
    me, me_box, _ = programs("b", {"site_name": "bob", "semantic_search": "0"})
    store_pages(sharer_box, [("https://friend.example/", "Kept for friends", "2024-01-01T00:00:00", [])])
    my_hash = me_box.setting("identity_hash")

    def asking():
        (_, page), = browse(lan, "a", sharer, [["GET", "/subscriptions", {}]])
        return asking_rows(page)

    def sync(sub_id):
        (_, page), = browse(lan, "b", me, [["POST", "/subscriptions/sync/" + sub_id, {}]])
        return message(page)

    (status, page), = browse(lan, "b", me, [["POST", "/subscriptions/add", {"dest_hash": sharer_dest}]])
    assert status == 200 and message(page) == ("ok", WAITING), page
    sub_id = re.search(r'href="/subscriptions/browse/(\d+)"', page).group(1)
    assert asking() == [(my_hash, "bob")]

    (_, page), = browse(lan, "a", sharer, [["POST", "/subscriptions/friends/approve", {"identity_hash": my_hash}]])
    assert message(page) == ("ok", "Approved %s: it is on your friends list now." % my_hash), page
    assert sync(sub_id) == ("ok", "Synced 1 site(s) from alice.")
    assert asking() == []

    browse(lan, "a", sharer, [["POST", "/subscriptions/friends/remove", {"identity_hash": my_hash}]])
    assert sync(sub_id) == ("ok", WAITING)
    assert asking() == [(my_hash, "bob")]
    (_, page), = browse(lan, "a", sharer, [["POST", "/subscriptions/friends/ignore", {"identity_hash": my_hash}]])
    assert message(page) == ("ok", "Ignored %s: its requests stay refused." % my_hash), page
    assert sync(sub_id) == ("ok", WAITING)
    assert asking() == []
