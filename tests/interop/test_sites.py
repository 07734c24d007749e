"""The site-list exchange against the reference stack: our fetch_remote_sites (through the
sites_fetch driver) asks a reference server that stands in for a peer instance."""
import json
import os
import time

import pytest

import mesh

pytestmark = pytest.mark.skipif(not os.path.exists(mesh.sites_fetch()[0]), reason="sites_fetch not built")

LIST = {"name": "Zo\u00eb", "sites": [{"url": "https://a.example/", "title": "Caf\u00e9", "note": "",
                                        "tags": ["x"], "last_modified": "2024-03-01T12:00:00"}],
        "all_urls": ["https://a.example/"]}


def serve(peers, peer_config, status, body):
    server = peers(mesh.ref_peer() + ["serve", "--config", peer_config(), "--status", str(status), "--body", body])
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    return server, dest


def fetch(peer_config, dest, since=""):
    return mesh.run_once(mesh.sites_fetch() + ["--config", peer_config(), "--dest", dest, "--since", since])


@pytest.mark.parametrize("since,query", [("", {}), ("2024-01-01T00:00:00", {"since": ["2024-01-01T00:00:00"]})])
def test_fetch_returns_the_peers_list_and_sends_the_mark(peer_config, peers, since, query):
    server, dest = serve(peers, peer_config, 200, json.dumps(LIST, indent=2))
    out = fetch(peer_config, dest, since)
    assert out.get("result") == LIST, out
    asked = server.read("request")["request"]
    assert asked == {"method": "GET", "path": "/api/sites", "query": query, "body": {}, "gateway_host": ""}


@pytest.mark.parametrize("status,body,kind,error", [
    (403, json.dumps({"error": "sharing disabled"}), "permission", "That instance has sharing disabled."),
    (500, "{}", "connection", "Remote returned status 500"),
    (404, "<h1>404</h1>", "connection", "Remote returned status 404"),
    (200, "<html>not a list</html>", "connection", None),
])
def test_fetch_failures_are_told_apart(peer_config, peers, status, body, kind, error):
    server, dest = serve(peers, peer_config, status, body)
    out = fetch(peer_config, dest)
    assert "result" not in out, out
    assert out["kind"] == kind, out
    if error:
        assert out["error"] == error
    # The answer came back at once: no wait ran out.
    assert out["seconds"] < 10


def test_fetch_from_an_unknown_hash_gives_up_after_the_path_wait(peer_config):
    unknown = "00112233445566778899aabbccddeeff"
    out = fetch(peer_config, unknown)
    assert out == {"error": "Could not find path to " + unknown, "kind": "connection", "seconds": out["seconds"]}
    assert 15 <= out["seconds"] < 20
