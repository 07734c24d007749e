"""Our stack against the reference Reticulum stack, both attached to a reference transport node
(rnsd) on loopback."""
import json
import time

import pytest

import mesh

SITES_REQUEST = {"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""}
BIG = 300_000  # well past one link packet at the negotiated MTU, so the answer is a resource


def sized_request(size):
    return dict(SITES_REQUEST, query={"size": [str(size)]})


def ours(*args):
    return mesh.probe() + list(args)


def ref(*args):
    return mesh.ref_peer() + list(args)


def check_answer(item, size, request):
    resp = item["response"]
    assert resp["status"] == 200
    assert resp["echo"] == request
    if size:
        assert item["body_size"] == size
    else:
        assert resp["body"] == "small answer to /api/sites"


@pytest.mark.parametrize("writer,reader", [("ours", "ref"), ("ref", "ours")])
def test_identity_files_and_destination_hashes_agree(tmp_path, writer, reader):
    tools = {"ours": ours, "ref": ref}
    path = str(tmp_path / "identity")
    written = mesh.run_once(tools[writer]("identity", "--write", path))
    read = mesh.run_once(tools[reader]("identity", "--read", path))
    assert written == read
    assert len(read["destination_hash"]) == 32
    with open(path, "rb") as f:
        assert len(f.read()) == 64


def test_reference_client_finds_us_by_announce(peer_config, peers):
    identity_dir = peer_config()
    # The identity is fixed in advance so the client knows the hash before we announce.
    ident = mesh.run_once(ours("identity", "--write", identity_dir + "/id"))
    client = peers(ref("request", "--wait-announce", "--config", peer_config(), "--dest", ident["destination_hash"],
                       "--data", json.dumps(SITES_REQUEST), "--path-timeout", "30"))
    client.read("waiting")
    time.sleep(1.0)
    server = peers(ours("serve", "--config", peer_config(), "--identity", identity_dir + "/id"))
    assert server.read("ready")["ready"] == ident["destination_hash"]
    result = client.read("results", timeout=60)["results"][0]
    check_answer(result, 0, SITES_REQUEST)


def test_reference_client_finds_us_by_path_request_and_gets_small_and_large_answers(peer_config, peers):
    server = peers(ours("serve", "--config", peer_config()))
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    for size in (0, BIG):
        request = sized_request(size) if size else SITES_REQUEST
        out = mesh.run_once(ref("request", "--config", peer_config(), "--dest", dest, "--data", json.dumps(request)))
        assert "error" not in out, out
        check_answer(out["results"][0], size, request)


@pytest.mark.parametrize("compression", [
    [],  # the default: loopback is fast enough that the answer goes as it is
    ["--compress-below-rtt-ms", "0"],  # bz2 at level 9, as on a slower link
    ["--compress-below-rtt-ms", "0", "--compress-level", "1"],
])
def test_reference_client_decodes_our_answers_compressed_or_not(peer_config, peers, compression, tmp_path):
    # Noise shrinks a little under bz2, a site list a lot: both kinds, each past one packet.
    bodies = tmp_path / "bodies"
    bodies.mkdir()
    site_list = json.dumps({"name": "wrenlet", "sites": [
        {"url": "https://example.org/page-%d" % i, "title": "Page %d" % i, "note": "", "tags": ["t"],
         "last_modified": "2026-01-01T00:00:00"} for i in range(2000)]}, indent=2)
    (bodies / ("sites-%d.json" % len(site_list))).write_text(site_list)
    server = peers(ours("serve", "--config", peer_config(), "--body-dir", str(bodies), *compression))
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    for size in (BIG, len(site_list)):
        request = sized_request(size)
        out = mesh.run_once(ref("request", "--config", peer_config(), "--dest", dest, "--data", json.dumps(request)))
        assert "error" not in out, out
        check_answer(out["results"][0], size, request)


@pytest.mark.parametrize("link_mtu", ["0", "500"])
def test_our_client_reaches_reference_server(peer_config, peers, link_mtu):
    server = peers(ref("serve", "--config", peer_config()))
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    for size in (0, BIG):
        request = sized_request(size) if size else SITES_REQUEST
        out = mesh.run_once(ours("request", "--link-mtu", link_mtu, "--config", peer_config(), "--dest", dest,
                                 "--data", json.dumps(request)))
        assert "error" not in out, out
        check_answer(out["results"][0], size, request)
        if link_mtu == "500":
            assert out["results"][0]["mtu"] == 500


def test_answers_past_one_resource_segment_in_both_directions(peer_config, peers):
    # Over 1 MiB a resource is sent as several segments, each advertised after the last is proven.
    size = 1_500_000
    request = sized_request(size)
    for server_tool, client_tool in ((ref, ours), (ours, ref)):
        server = peers(server_tool("serve", "--config", peer_config()))
        dest = server.read("ready")["ready"]
        time.sleep(1.0)
        out = mesh.run_once(client_tool("request", "--config", peer_config(), "--dest", dest,
                                        "--data", json.dumps(request)))
        assert "error" not in out, out
        check_answer(out["results"][0], size, request)


def test_our_client_reports_missing_path_within_its_time_out(peer_config):
    unknown = "00112233445566778899aabbccddeeff"
    started = time.time()
    out = mesh.run_once(ours("request", "--config", peer_config(), "--dest", unknown, "--path-timeout", "2"))
    elapsed = time.time() - started
    assert out["error"] == "Could not find path to " + unknown
    assert 2 <= out["elapsed_ms"] / 1000 < 4
    assert elapsed < 15


def test_our_client_reports_unanswered_request_within_its_time_out(peer_config, peers):
    server = peers(ref("serve", "--silent", "--config", peer_config()))
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    out = mesh.run_once(ours("request", "--config", peer_config(), "--dest", dest, "--request-timeout", "2",
                             "--data", json.dumps(SITES_REQUEST)))
    assert out["error"] == "Request failed or timed out"
    assert 2 <= out["elapsed_ms"] / 1000 < 4


def test_reference_client_gets_no_answer_for_unknown_request_path(peer_config, peers):
    # Our server serves "/wrenlet" only; the reference times out on any other path quickly.
    server = peers(ours("serve", "--silent", "1", "--config", peer_config()))
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    out = mesh.run_once(ref("request", "--config", peer_config(), "--dest", dest, "--request-timeout", "2",
                            "--data", json.dumps(SITES_REQUEST)))
    assert out["error"] == "Request failed or timed out"
