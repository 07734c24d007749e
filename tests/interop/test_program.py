"""The built program on the mesh: a reference client asks it for the site list over a reference
transport node on loopback, exactly as a friend's instance would."""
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


@pytest.fixture
def running_program(transport_node):
    hub = wrenlet_harness.LoopbackHub()
    box = wrenlet_harness.Sandbox(hub.url, transport_port=transport_node)
    program = wrenlet_harness.Program(box, binary=WRENLET_BIN)
    try:
        program.wait_for_banner(timeout=60)
        line = program.wait_for(lambda l: l.startswith("Destination hash: "), timeout=5)
        dest = re.match(r"Destination hash: <([0-9a-f]{32})> \(share this so friends can subscribe\)$", line).group(1)
        yield program, box, dest
    finally:
        program.stop()
        box.cleanup()
        hub.close()


def ask(peer_config, dest, data):
    out = mesh.run_once(mesh.ref_peer() + ["request", "--config", peer_config(), "--dest", dest,
                                           "--data", json.dumps(data), "--request-timeout", "10"])
    assert "error" not in out, out
    return out["results"][0]["response"]


def test_program_announces_and_stores_its_hash(running_program):
    program, box, dest = running_program
    assert box.setting("dest_hash") == dest
    mode = os.stat(os.path.join(box.data_dir, "wrenlet_identity")).st_mode & 0o777
    assert mode == 0o600


def test_site_list_request_reaches_the_dispatcher(running_program, peer_config):
    program, box, dest = running_program
    time.sleep(0.5)
    answer = ask(peer_config, dest, SITES)
    status_line, headers, body = wrenlet_harness.split_response(
        program.raw(b"GET /api/sites HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
    # Over the mesh the dispatcher gives the same answer as over HTTP.
    assert status_line.split(" ")[1] == str(answer["status"])
    assert answer["body"] == body
    assert isinstance(answer["headers"], dict)


@pytest.mark.parametrize("data", [
    None,
    {"method": "GET", "path": "/", "query": {}, "body": {}, "gateway_host": ""},
    {"method": "POST", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""},
    {"method": "GET", "path": "/settings", "query": {}, "body": {}, "gateway_host": ""},
    "not a map",
])
def test_every_other_request_is_refused_with_the_framed_403_page(running_program, peer_config, data):
    program, box, dest = running_program
    time.sleep(0.5)
    answer = ask(peer_config, dest, data)
    assert answer["status"] == 403
    assert answer["content_type"] == "text/html; charset=utf-8"
    assert "403" in answer["body"] and "<html" in answer["body"].lower()


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def test_bomb_request_is_refused_within_bounded_memory_and_the_node_still_answers(running_program, peer_config):
    """A request of 60 million empty strings, a few kilobytes after bz2, once advertised with its
    true size and once claiming 200 bytes: both are refused, the program's peak memory stays under
    100 MiB, and the ordinary request sent next on the same link is answered."""
    program, box, dest = running_program
    time.sleep(0.5)
    out = mesh.run_once(mesh.ref_peer() + ["bomb", "--config", peer_config(), "--dest", dest,
                                           "--bomb", "60000000", "--claims", "honest,200",
                                           "--data", json.dumps(SITES), "--request-timeout", "60"], timeout=400)
    assert "error" not in out, out
    rejected = 0x09
    assert [b["claim"] for b in out["bombs"]] == ["honest", "200"]
    for b in out["bombs"]:
        assert b["transfer_size"] < 8000, b  # the bomb went whole, as one small resource
        assert b["status"] == rejected, b
    answer = out["response"]
    assert answer is not None, out
    # The dispatcher's answer, as over HTTP.
    status_line, headers, body = wrenlet_harness.split_response(
        program.raw(b"GET /api/sites HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
    assert status_line.split(" ")[1] == str(answer["status"])
    assert answer["body"] == body
    peak = peak_memory_kib(program.proc.pid)
    assert peak < 100 * 1024, "peak memory %d KiB" % peak
