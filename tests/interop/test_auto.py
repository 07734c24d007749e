"""AutoInterface peers on a home network made of network namespaces: our stack and the reference
one find each other by IPv6 link-local multicast and carry announces, links, requests and
resources between them with no transport node and no TCP at all.

Every namespace, veth pair and bridge is made and removed here; run under
`flock /tmp/wrenlet-netns.lock`.
"""
import json
import os
import tempfile
import time

import pytest

import mesh
import netns_lan
from netns_lan import auto_config

pytestmark = pytest.mark.skipif(not netns_lan.available(), reason="needs root and ip netns")

BIG = 300_000  # a resource of a few hundred parts at the AutoInterface's MTU
REQUEST = {"method": "GET", "path": "/api/sites", "query": {"size": [str(BIG)]}, "body": {}, "gateway_host": ""}
STACKS = {"ours": mesh.probe, "ref": mesh.ref_peer}


@pytest.fixture
def lan():
    network = netns_lan.NetnsLan("ab")
    yield network
    network.close()


@pytest.fixture
def start():
    """Starts long-running peers; stops them before the network goes."""
    started = []

    def run(argv):
        p = mesh.Peer(argv, env=dict(os.environ, HOME=os.environ.get("HOME", "/tmp")))
        started.append(p)
        return p
    yield run
    for p in started:
        p.stop()


def serve(lan, start, tmp_path, stack, side="a"):
    server = start(lan.prefix(side) + STACKS[stack]() +
                   ["serve", "--config", auto_config(tmp_path / ("serve-" + side), lan.devices[side])])
    return server, server.read("ready")["ready"]


def wait_peers(peer, wanted, timeout):
    """Asks a serving peer for its AutoInterface's peers until they are wanted; returns the
    seconds that took."""
    t0 = time.time()
    seen = None
    while time.time() - t0 < timeout:
        peer.send("peers")
        seen = peer.read("peers")["peers"]
        if seen == [sorted(wanted)]:
            return time.time() - t0
        time.sleep(0.2)
    raise AssertionError("peers %r, wanted %r" % (seen, wanted))


def check_big_answer(out):
    assert "results" in out, out
    item = out["results"][0]
    assert item["response"]["status"] == 200
    assert item["response"]["echo"] == REQUEST
    assert item["body_size"] == BIG
    # The link runs at the AutoInterface's hardware MTU, signalled in the link request.
    assert item["mtu"] == 1196


@pytest.mark.parametrize("server_stack,client_stack", [("ours", "ours"), ("ours", "ref"), ("ref", "ours")])
def test_peers_find_each_other_and_carry_a_link_request_and_resource(lan, start, tmp_path, server_stack,
                                                                      client_stack):
    server, dest = serve(lan, start, tmp_path, server_stack)
    out = mesh.run_once(lan.prefix("b") + STACKS[client_stack]() +
                        ["request", "--config", auto_config(tmp_path / "client", lan.devices["b"]), "--dest", dest,
                         "--data", json.dumps(REQUEST), "--path-timeout", "10"], timeout=90)
    check_big_answer(out)
    # Both sides know the other as a peer, by the address its device speaks from.
    server.send("peers")
    assert server.read("peers")["peers"] == [[lan.addresses["b"]]]


@pytest.mark.parametrize("server_stack,client_stack", [("ours", "ref"), ("ref", "ours"), ("ours", "ours")])
def test_an_announce_alone_gives_the_path(lan, start, tmp_path, server_stack, client_stack):
    server, dest = serve(lan, start, tmp_path, server_stack)
    wait = ["--wait-announce"] if client_stack == "ref" else ["--wait-announce", "1"]
    client = start(lan.prefix("b") + STACKS[client_stack]() +
                   ["request", "--config", auto_config(tmp_path / "client", lan.devices["b"]), "--dest", dest,
                    "--data", json.dumps(REQUEST), "--path-timeout", "20"] + wait)
    client.read("waiting")
    wait_peers(server, [lan.addresses["b"]], 10)
    server.send("announce")
    server.read("announced")
    check_big_answer(client.read("results", timeout=60))


def test_a_peer_that_leaves_is_dropped_after_the_timeout_and_found_again(lan, start, tmp_path):
    a, _ = serve(lan, start, tmp_path, "ours", "a")
    b, dest_b = serve(lan, start, tmp_path, "ours", "b")
    wait_peers(a, [lan.addresses["b"]], 10)
    lan.unplug("b")
    left = time.time()
    wait_peers(a, [], 40)
    # Not before the reference's 22 s peering time-out, and at the first peer job after it.
    assert 22 <= time.time() - left < 22 + 4 + 3
    # b comes back with another address: a finds it, and b (never restarted) took up its
    # device again, found a and serves over it.
    lan.plug("b", "fe80::b:2")
    wait_peers(a, ["fe80::b:2"], 15)
    wait_peers(b, [lan.addresses["a"]], 15)
    a.stop()
    out = mesh.run_once(lan.prefix("a") + mesh.probe() +
                        ["request", "--config", auto_config(tmp_path / "client", lan.devices["a"]), "--dest", dest_b,
                         "--data", json.dumps(REQUEST), "--path-timeout", "10"], timeout=90)
    check_big_answer(out)


def test_a_second_instance_on_the_machine_shares_discovery_and_breaks_nothing(lan, start, tmp_path):
    first, dest = serve(lan, start, tmp_path, "ours", "a")
    # Another user's stack on the same device: the discovery ports are shared, the data port
    # is not, so it says once that it cannot use the device and runs on.
    shared = tempfile.TemporaryDirectory(prefix="wrenlet-other-user-")
    os.chmod(shared.name, 0o755)
    auto_config(shared.name, lan.devices["a"])
    second = start(lan.prefix("a") + ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] +
                   mesh.probe() + ["serve", "--config", shared.name])
    log = second.read("log")["log"]
    assert "cannot use " + lan.devices["a"] in log and "data port 42671" in log, log
    second.read("ready")
    out = mesh.run_once(lan.prefix("b") + mesh.probe() +
                        ["request", "--config", auto_config(tmp_path / "client", lan.devices["b"]), "--dest", dest,
                         "--data", json.dumps(REQUEST), "--path-timeout", "10"], timeout=90)
    check_big_answer(out)


def test_no_suitable_device_is_one_line_and_the_stack_starts(lan, start, tmp_path):
    config = auto_config(tmp_path / "none", "wrenlet-absent0")
    server = start(lan.prefix("a") + mesh.probe() + ["serve", "--config", config])
    log = server.read("log")["log"]
    assert log == ('[Reticulum] AutoInterface "Default Interface" found no suitable network device (up, '
                   'multicast-capable, with an IPv6 link-local address); it provides no connectivity until one '
                   'appears')
    server.read("ready")
