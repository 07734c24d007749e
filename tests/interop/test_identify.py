"""Link identification (LINKIDENTIFY) between our stack and the reference one: the initiator proves
an identity over the established link, and the responder's request handler sees it."""
import json
import os
import time

import pytest

import mesh

REQUEST = {"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""}


def write_identity(tool, path):
    return mesh.run_once(tool + ["identity", "--write", str(path)])["identity_hash"]


def requests_with_and_without_identity(server_tool, client_tool, peer_config, peers, tmp_path):
    """A request from client_tool to a server_tool node, first anonymous, then identified: the
    server's handler answers with the requester's identity hash as it saw it."""
    server = peers(server_tool + ["serve", "--config", peer_config()])
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    identity = write_identity(client_tool, tmp_path / "client_id")
    for extra, requester in (([], None), (["--identity", str(tmp_path / "client_id")], identity)):
        out = mesh.run_once(client_tool + ["request", "--config", peer_config(), "--dest", dest,
                                           "--data", json.dumps(REQUEST), *extra])
        assert "error" not in out, out
        assert out["results"][0]["response"]["requester"] == requester


def test_reference_client_identifies_to_our_node(peer_config, peers, tmp_path):
    requests_with_and_without_identity(mesh.probe(), mesh.ref_peer(), peer_config, peers, tmp_path)


def test_our_client_identifies_to_a_reference_server(peer_config, peers, tmp_path):
    requests_with_and_without_identity(mesh.ref_peer(), mesh.probe(), peer_config, peers, tmp_path)


@pytest.mark.skipif(not os.path.exists(mesh.sites_fetch()[0]), reason="sites_fetch not built")
def test_our_fetch_identifies_with_the_instance_identity(peer_config, peers, tmp_path):
    server = peers(mesh.ref_peer() + ["serve", "--config", peer_config(), "--status", "403", "--body", "{}"])
    dest = server.read("ready")["ready"]
    time.sleep(1.0)
    identity = write_identity(mesh.probe(), tmp_path / "instance_id")
    out = mesh.run_once(mesh.sites_fetch() + ["--config", peer_config(), "--dest", dest,
                                              "--identity", str(tmp_path / "instance_id")])
    assert out["kind"] == "permission", out
    assert server.read("request")["requester"] == identity
