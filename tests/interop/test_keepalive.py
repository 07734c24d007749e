"""Keep-alives between our stack and the reference one through a relay that delays every frame
(20 ms each way, the link RTT packet 30 ms more), so that the two ends of each link reckon
different keep-alive intervals: the responder, which measured the longer round trip, a longer one.
The initiator's requests must be answered at once all the same, or its link goes stale.

Intervals are a tenth of the protocol's (the longest 36 s instead of 360 s, reached at a 1.75 s
round trip), which makes them about a second at these round trips: several periods pass in a few
seconds."""
import json

import pytest

import mesh
import relay

LINKS = 5
IDLE = 6.0
SHORT = ["--keepalive-min", "0.3", "--keepalive-max", "36", "--stale-grace", "1"]
REQUEST = json.dumps({"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""})


@pytest.fixture
def relayed_config(tmp_path, transport_node):
    """A peer configuration whose transport node is reached through a delaying relay."""
    with relay.DelayRelay(transport_node) as r:
        yield str(mesh.write_peer_config(tmp_path / "relayed", r.port)), r


def test_reference_client_keepalives_are_answered_by_our_node(peer_config, peers, relayed_config):
    config, r = relayed_config
    server = peers(mesh.probe() + ["serve", "--config", peer_config(), *SHORT])
    dest = server.read("ready")["ready"]
    out = mesh.run_once(mesh.ref_peer() + ["hold", "--config", config, "--dest", dest, "--links", str(LINKS),
                                           "--seconds", str(IDLE), "--data", REQUEST, *SHORT], timeout=90)
    assert "error" not in out, out
    assert r.rtt_packets_held >= LINKS
    assert len(out["links"]) == LINKS, out
    out = [{k: link[k] for k in ("keepalive", "statuses", "inbound", "max_gap", "answered")} for link in out["links"]]
    for link in out:
        # Several of the reference client's periods passed, each request answered within it.
        assert link["keepalive"] <= IDLE / 3, out
        assert link["statuses"] == ["active"], out
        assert link["inbound"] >= IDLE / link["keepalive"] - 2, out
        assert link["max_gap"] < 1.5 * link["keepalive"], out
        assert link["answered"], out


def test_our_client_keepalives_are_answered_by_a_reference_node(peer_config, peers, relayed_config):
    config, r = relayed_config
    # This reference release holds answers back like our stack did; it answers at once here, as
    # its earlier releases do.
    server = peers(mesh.ref_peer() + ["serve", "--config", peer_config(), "--answer-keepalives-at-once"])
    dest = server.read("ready")["ready"]
    out = mesh.run_once(mesh.probe() + ["hold", "--config", config, "--dest", dest, "--links", str(LINKS),
                                        "--seconds", str(IDLE), "--data", REQUEST, *SHORT], timeout=90)
    assert "error" not in out, out
    assert r.rtt_packets_held >= LINKS
    assert len(out["links"]) == LINKS
    server.send("keepalives")
    answered = server.read("keepalives")["keepalives"]
    for link in out["links"]:
        # Our interval is the round trip times 36 / 1.75, at least 0.3 s.
        interval = max(link["rtt"] * 36 / 1.75, 0.3)
        assert interval <= IDLE / 3, out
        assert link["statuses"] == ["active"], out
        assert answered.get(link["link_id"], 0) >= IDLE / interval - 2, (out, answered)
        assert link["answered"], out
