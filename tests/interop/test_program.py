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


def test_site_list_request_gets_the_answer_it_gets_over_http(running_program, peer_config):
    program, box, dest = running_program
    time.sleep(0.5)
    answer = ask(peer_config, dest, SITES)
    status_line, headers, body = wrenlet_harness.split_response(
        program.raw(b"GET /api/sites HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
    # Over the mesh the site list is the one HTTP gives.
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
def test_every_other_request_is_refused_with_a_bare_403(running_program, peer_config, data):
    program, box, dest = running_program
    # Sharing is off: nothing of the owner's frame or name may show through.
    box.store_settings({"custom_template": "<html><title>Owner frame</title>{{content}}</html>",
                        "site_name": "Owner name"})
    time.sleep(0.5)
    answer = ask(peer_config, dest, data)
    assert answer == {"status": 403, "content_type": "text/plain; charset=utf-8", "body": "Forbidden",
                      "headers": {}}


def post_form(program, path, token):
    """Posts a form carrying token as a page on another localhost port would after planting it
    as the _csrf cookie; returns the status line."""
    body = ("_csrf=" + token).encode()
    head = ("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\nCookie: _csrf=%s\r\n\r\n" % (path, len(body), token))
    return wrenlet_harness.split_response(program.raw(head.encode() + body))[0]


def test_no_answer_over_the_mesh_hands_out_a_token_the_gateway_accepts(running_program, peer_config):
    program, box, dest = running_program
    time.sleep(0.5)
    answers = [ask(peer_config, dest, SITES), ask(peer_config, dest, dict(SITES, path="/"))]
    box.store_settings({"sharing_enabled": "1"})
    answers.append(ask(peer_config, dest, SITES))
    assert [a["status"] for a in answers] == [403, 403, 200]
    candidates = set()
    for answer in answers:
        # Only the site list's CORS header: no cookie, none of the headers meant for a browser.
        assert set(answer["headers"]) <= {"Access-Control-Allow-Origin"}, answer["headers"]
        candidates.update(re.findall(r"[0-9a-f]{64}", json.dumps(answer)))
    for token in candidates:
        assert post_form(program, "/nowhere", token) == "HTTP/1.0 403 Forbidden", token
    # The same post with a token the gateway gave a browser gets past the check (to a 404), so the
    # refusals above are the check's.
    _, headers, _ = wrenlet_harness.split_response(program.raw(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"))
    own = [h for h in headers if h.startswith("Set-Cookie: _csrf=")][0].split("=", 1)[1].split(";", 1)[0]
    assert post_form(program, "/nowhere", own) == "HTTP/1.0 404 Not Found"


def store_pages(box, pages):
    """Saves pages straight into the program's store: (url, title, last_modified, tags)."""
    import sqlite3
    db = sqlite3.connect(os.path.join(box.data_dir, "index.db"), timeout=10)
    try:
        for url, title, last_modified, tags in pages:
            page_id = db.execute("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, '', '', ?)",
                                 (url, title, last_modified)).lastrowid
            for tag in tags:
                db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", (tag,))
                db.execute("INSERT INTO page_tags (page_id, tag_id) SELECT ?, id FROM tags WHERE name = ?",
                           (page_id, tag))
        db.commit()
    finally:
        db.close()


def test_site_list_is_refused_over_the_mesh_while_sharing_is_off(running_program, peer_config):
    program, box, dest = running_program
    time.sleep(0.5)
    answer = ask(peer_config, dest, SITES)
    assert answer["status"] == 403
    assert answer["content_type"] == "application/json"
    assert json.loads(answer["body"]) == {"error": "sharing disabled"}
    assert answer["headers"]["Access-Control-Allow-Origin"] == "*"


def test_reference_client_gets_the_full_list_and_a_delta(running_program, peer_config):
    program, box, dest = running_program
    box.store_settings({"sharing_enabled": "1", "site_name": "Zo\u00eb"})
    store_pages(box, [("https://old.example/", "Old", "2024-01-01T00:00:00", ["b", "a"]),
                      ("https://undated.example/", "Undated", "", []),
                      ("https://new.example/", "Caf\u00e9", "2024-03-01T00:00:00", [])])
    time.sleep(0.5)
    full = ask(peer_config, dest, SITES)
    assert full["status"] == 200 and full["content_type"] == "application/json"
    assert full["headers"]["Access-Control-Allow-Origin"] == "*"
    assert "\\u00e9" in full["body"] and full["body"].isascii()
    listing = json.loads(full["body"])
    assert listing["name"] == "Zo\u00eb"
    assert [s["url"] for s in listing["sites"]] == ["https://new.example/", "https://undated.example/",
                                                   "https://old.example/"]
    assert listing["sites"][2] == {"url": "https://old.example/", "title": "Old", "note": "", "tags": ["a", "b"],
                                   "last_modified": "2024-01-01T00:00:00"}
    assert sorted(listing["all_urls"]) == ["https://new.example/", "https://old.example/",
                                           "https://undated.example/"]

    delta = ask(peer_config, dest, dict(SITES, query={"since": ["2024-02-01T00:00:00"]}))
    listing = json.loads(delta["body"])
    assert [s["url"] for s in listing["sites"]] == ["https://new.example/"]
    assert "all_urls" not in listing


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
