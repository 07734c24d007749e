import os
import subprocess
import sys

import pytest

import mesh


@pytest.fixture(scope="session")
def transport_node(tmp_path_factory):
    """A reference rnsd acting as transport node on a loopback TCP port."""
    port = mesh.free_port()
    config = tmp_path_factory.mktemp("rnsd")
    mesh.write_transport_config(config, port)
    proc = subprocess.Popen([str(mesh.VENV_BIN / "rnsd"), "--config", str(config)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        mesh.wait_port(port)
        yield port
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


@pytest.fixture
def peer_config(tmp_path, transport_node):
    """Makes a fresh configuration directory for one peer, attached to the transport node."""
    counter = [0]

    def make(extra=""):
        counter[0] += 1
        return str(mesh.write_peer_config(tmp_path / ("peer%d" % counter[0]), transport_node, extra))
    return make


@pytest.fixture
def peers():
    started = []

    def start(argv):
        p = mesh.Peer(argv, env=dict(os.environ, HOME=os.environ.get("HOME", "/tmp")))
        started.append(p)
        return p
    yield start
    for p in started:
        p.stop()
