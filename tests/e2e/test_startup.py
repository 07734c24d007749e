"""The program as a user starts it: command line, version, banner, ports and start-up failures."""
import os
import re
import shutil
import socket
import subprocess

import pytest

from wrenlet_harness import MESH_CONFIG, WRENLET_BIN, free_port_run, split_response


def run_once(sandbox, *args, cwd=None, binary=None, timeout=20):
    return subprocess.run([binary or WRENLET_BIN, *args], env=sandbox.env, cwd=cwd or sandbox.root,
                          capture_output=True, text=True, timeout=timeout)


def test_banner_and_preload_message(app, sandbox):
    # The preload thread prints beside the banner, so its line may fall between the banner's.
    banner = [l for l in app.seen if l != "Semantic search disabled."]
    assert banner[banner.index("Wrenlet running!") + 1] == "Open http://localhost:%d in your browser" % app.port
    # semantic_search is absent from the settings, so the preload thread gives up at once.
    app.wait_for(lambda l: l == "Semantic search disabled.")
    dest = [l for l in app.seen if l.startswith("Destination hash:")]
    for line in dest:
        assert re.fullmatch(r"Destination hash: <[0-9a-f]{32}> \(share this so friends can subscribe\)", line)
    assert os.path.exists(os.path.join(sandbox.data_dir, "index.db"))


@pytest.mark.parametrize("flag", ["--version", "-v"])
def test_version_prints_one_line_and_creates_nothing(sandbox, flag):
    shutil.rmtree(sandbox.data_dir)
    before = sorted(os.listdir(sandbox.home))
    result = run_once(sandbox, flag)
    assert result.returncode == 0
    assert re.fullmatch(r"Wrenlet \S+\n", result.stdout)
    assert sorted(os.listdir(sandbox.home)) == before
    assert sorted(os.listdir(sandbox.rns_dir)) == ["config"]


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.email=t@example.invalid", "-c", "user.name=t", *args], cwd=cwd, check=True,
                   capture_output=True)


@pytest.mark.parametrize("tag,expected", [("v2.0", "Wrenlet 2.0"), ("release-2", "Wrenlet release-2"),
                                          ("1.4.2", "Wrenlet 1.4.2")])
def test_version_from_the_latest_tag_of_the_working_directory(sandbox, tag, expected):
    repo = os.path.join(sandbox.root, "repo")
    os.makedirs(repo)
    git(repo, "init", "-q")
    git(repo, "commit", "-q", "--allow-empty", "-m", "one")
    git(repo, "tag", tag)
    assert run_once(sandbox, "--version", cwd=repo).stdout == expected + "\n"


def test_version_file_beside_the_program_then_fallback(sandbox):
    outside = os.path.join(sandbox.root, "elsewhere")
    os.makedirs(outside)
    bindir = os.path.join(sandbox.root, "bin")
    os.makedirs(bindir)
    binary = os.path.join(bindir, "wrenlet")
    shutil.copy2(WRENLET_BIN, binary)
    assert run_once(sandbox, "--version", cwd=outside, binary=binary).stdout == "Wrenlet 0.0.0\n"
    with open(os.path.join(bindir, "VERSION"), "w") as f:
        f.write("  3.1.4\n")
    assert run_once(sandbox, "--version", cwd=outside, binary=binary).stdout == "Wrenlet 3.1.4\n"


def test_help_lists_the_options(sandbox):
    result = run_once(sandbox, "--help")
    assert result.returncode == 0
    assert "Personal decentralized search engine" in result.stdout
    assert "Show version" in result.stdout
    assert "HTTP gateway port (default: 8080)" in result.stdout


@pytest.mark.parametrize("args,needle", [
    (["--bogus"], "--bogus"),
    (["--port", "abc"], "--port"),
    (["--port", "70000"], "--port"),
    (["--port", "-1"], "--port"),
    (["--port", "65530"], "--port"),
    (["--host", "not-an-address"], "--host"),
])
def test_usage_errors_exit_2_and_start_nothing(sandbox, args, needle):
    shutil.rmtree(sandbox.data_dir)
    result = run_once(sandbox, *args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("usage: wrenlet")
    assert needle in result.stderr
    assert not os.path.exists(sandbox.data_dir)


def hold_ports(ports):
    held = []
    for p in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", p))
        s.listen(1)
        held.append(s)
    return held


def test_probing_skips_ports_taken_by_other_programs(run):
    start = free_port_run()
    held = hold_ports([start, start + 1])
    try:
        p = run("--port", str(start))
        assert p.wait_for_banner() == "Open http://localhost:%d in your browser" % (start + 2)
        status, _, _ = split_response(p.raw(b"GET /nowhere HTTP/1.0\r\n\r\n"))
        assert status == "HTTP/1.0 404 Not Found"
    finally:
        for s in held:
            s.close()


def test_all_twenty_ports_taken_stops_start_up(sandbox):
    start = free_port_run()
    held = hold_ports(range(start, start + 20))
    try:
        result = run_once(sandbox, "--port", str(start), timeout=60)
    finally:
        for s in held:
            s.close()
    assert result.returncode == 1
    assert "Wrenlet running!" not in result.stdout
    assert result.stderr.strip() != ""


def test_unreadable_transport_port_is_reported_and_start_up_goes_on(run, sandbox):
    sandbox.store_settings({"transport_port": "42x"})
    # The mesh configuration names the default port the program falls back to, so it is kept:
    # a rewritten one would enable an AutoInterface on this machine's own network.
    with open(os.path.join(sandbox.rns_dir, "config"), "w") as f:
        f.write(MESH_CONFIG.format(port=4242))
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    assert any("transport_port" in l and "42x" in l for l in p.seen)
    assert not any(l.startswith("Created Reticulum config") for l in p.seen)


def test_database_that_cannot_be_created_stops_start_up(sandbox):
    shutil.rmtree(sandbox.data_dir)
    with open(sandbox.data_dir, "w") as f:
        f.write("not a directory")
    result = run_once(sandbox, "--port", str(free_port_run()))
    assert result.returncode == 1
    assert result.stderr.strip() != ""


def test_empty_identity_file_stops_start_up_and_is_kept(sandbox):
    # What a crash during an unsynced write of the identity once left behind.
    identity = os.path.join(sandbox.data_dir, "wrenlet_identity")
    open(identity, "wb").close()
    result = run_once(sandbox, "--port", str(free_port_run()), timeout=60)
    assert result.returncode == 1
    assert "Wrenlet running!" not in result.stdout
    assert "Identity file %s is empty." % identity in result.stderr
    assert "restore the file from a backup, or remove it to start with a new identity" in result.stderr
    assert os.path.getsize(identity) == 0
    assert sandbox.setting("dest_hash") is None
