"""The interface over real HTTP: the head of a page, CSRF, error statuses and the Host check."""
import os
import re
import stat

from wrenlet_harness import free_port_run, split_response


def test_head_of_a_framed_page_in_order(app):
    status, headers, body = split_response(app.raw(b"GET /nowhere?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"))
    assert status == "HTTP/1.0 404 Not Found"
    names = [h.split(":", 1)[0] for h in headers]
    # Each security header once: the page's own, and the gateway's where the page has none.
    assert names == ["Server", "Date", "Content-Type", "Referrer-Policy", "Set-Cookie", "X-Frame-Options",
                     "X-Content-Type-Options", "Content-Security-Policy"]
    assert headers[2] == "Content-Type: text/html; charset=utf-8"
    assert re.fullmatch(r"Set-Cookie: _csrf=[0-9a-f]{64}; SameSite=Strict; HttpOnly; Path=/", headers[4])
    assert "frame-ancestors 'none'" in headers[7] and "style-src 'self';" in headers[7]
    assert body.startswith("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
    assert re.search("<title>not found \u2013 [^<]+</title>", body)
    assert "<a href=\"/about\">about</a>" in body and "<h1>404 Not found</h1>" in body
    assert '<a href="/">search</a> or to the <a href="/pages">library</a>' in body
    app.wait_for(lambda l: l == "[Gateway] GET /nowhere HTTP/1.1")


def test_stylesheet_and_icon_are_served_by_their_linked_names(app):
    _, _, page = split_response(app.raw(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"))
    css = re.search(r'<link rel="stylesheet" href="(/static/wrenlet-[0-9a-f]{12}\.css)">', page).group(1)
    icon = re.search(r'<link rel="icon" href="(/static/wrenlet-[0-9a-f]{12}\.svg)" type="image/svg\+xml">', page).group(1)
    for path, kind in [(css, "text/css; charset=utf-8"), (icon, "image/svg+xml")]:
        status, headers, body = split_response(app.raw(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode()))
        assert status == "HTTP/1.0 200 OK"
        assert "Content-Type: " + kind in headers
        assert "Cache-Control: public, max-age=31536000, immutable" in headers
        assert not any(h.startswith("Set-Cookie") for h in headers)
        assert body
    stale = css[:-5] + ("1" if css[-5] == "0" else "0") + ".css"
    assert split_response(app.raw(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % stale).encode()))[0] == \
        "HTTP/1.0 404 Not Found"
    status, headers, body = split_response(app.raw(b"GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n"))
    assert status == "HTTP/1.0 200 OK" and "Content-Type: image/svg+xml" in headers and body.startswith("<svg")


def token_from(raw):
    _, headers, _ = split_response(raw)
    cookie = [h for h in headers if h.startswith("Set-Cookie: _csrf=")][0]
    return cookie.split("=", 1)[1].split(";", 1)[0]


def post(app, path, form, cookie=None):
    body = form.encode()
    head = "POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n" \
           "Content-Length: %d\r\n" % (path, len(body))
    if cookie:
        head += "Cookie: _csrf=%s\r\n" % cookie
    return split_response(app.raw(head.encode() + b"\r\n" + body))


def test_csrf_gate(app):
    token = token_from(app.raw(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"))
    for form, cookie in [("url=x", token), ("_csrf=" + token, None), ("_csrf=" + "0" * 64, token), ("_csrf=", token)]:
        status, _, body = post(app, "/add", form, cookie)
        assert status == "HTTP/1.0 403 Forbidden", (form, cookie)
        assert "<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>" in body
    # Without a valid token even an unknown path is a 403; with one it is a 404.
    assert post(app, "/nowhere", "a=b", token)[0] == "HTTP/1.0 403 Forbidden"
    assert post(app, "/nowhere", "_csrf=" + token, token)[0] == "HTTP/1.0 404 Not Found"


def test_planted_csrf_cookies_are_refused_and_the_real_token_works(app, run, sandbox):
    # A page on another localhost port can set the _csrf cookie for this host and post the same
    # value in its form; only tokens this instance made pass.
    token = token_from(app.raw(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"))
    forged = token[:-1] + ("1" if token[-1] == "0" else "0")
    for planted in ["x", "0" * 64, forged]:
        status, headers, _ = post(app, "/nowhere", "_csrf=" + planted, planted)
        assert status == "HTTP/1.0 403 Forbidden", planted
        assert not any(h.startswith("Set-Cookie: _csrf=%s;" % planted) for h in headers), "replaced, not echoed"
    # Several _csrf cookies (a planted one beside the real one): the real one is in force.
    for cookies in ["x; _csrf=" + token, token + "; _csrf=" + forged]:
        assert post(app, "/nowhere", "_csrf=" + token, cookies)[0] == "HTTP/1.0 404 Not Found", cookies
        assert post(app, "/nowhere", "_csrf=x", cookies)[0] == "HTTP/1.0 403 Forbidden", cookies

    secret = os.path.join(sandbox.data_dir, "csrf_secret")
    assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600 and os.path.getsize(secret) == 32
    # The secret outlives the process: a token handed out before a restart still passes.
    app.stop()
    again = run("--port", str(free_port_run()))
    again.wait_for_banner()
    assert post(again, "/nowhere", "_csrf=" + token, token)[0] == "HTTP/1.0 404 Not Found"


def test_error_statuses(app):
    cases = [
        (b"GET /edit/abc HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.0 400 Bad Request"),
        (b"GET /tags/ HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.0 400 Bad Request"),
        (b"GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.0 404 Not Found"),
        (b"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.0 501 "),
        (b"PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 501 "),
        (b"POST /add HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", "HTTP/1.0 400 "),
        (b"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.0 400 "),
    ]
    for request, expected in cases:
        status, _, _ = split_response(app.raw(request))
        assert status.startswith(expected), (request, status)


def test_requests_naming_a_foreign_host_are_refused(app):
    status, headers, body = split_response(app.raw(b"GET / HTTP/1.1\r\nHost: rebound.example:%d\r\n\r\n" % app.port))
    assert status == "HTTP/1.0 403 Forbidden"
    assert "<h1>403 Forbidden</h1>" in body and "<a href=\"/about\">about</a>" in body
    for host in [b"localhost", b"127.0.0.1:%d" % app.port, b"[::1]:%d" % app.port]:
        status, _, _ = split_response(app.raw(b"GET /nowhere HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"))
        assert status == "HTTP/1.0 404 Not Found", host


def test_bookmark_token_never_reaches_the_log(app):
    app.raw(b"GET /bookmark?token=sekrit&url=x HTTP/1.1\r\nHost: localhost\r\n\r\n")
    app.wait_for(lambda l: l == "[Gateway] GET /bookmark HTTP/1.1")
    assert not any("sekrit" in l for l in app.seen)


def test_head_and_body_share_one_ten_second_deadline(app):
    import socket
    import time
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", app.port), timeout=30) as s:
        s.sendall(b"POST /add HTTP/1.1\r\nHost: localhost\r\n")
        time.sleep(9.5 - (time.monotonic() - began))
        s.sendall(b"Content-Length: 1000\r\n\r\n_csrf=")
        s.settimeout(0.25)
        answer = b""
        while time.monotonic() - began < 25:
            try:
                s.sendall(b"a")
                data = s.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            answer += data
        took = time.monotonic() - began
    assert took < 11, "the request was read for %.1f s" % took
    assert answer == b""


def test_a_second_loopback_address_is_shown_and_answered(run):
    import socket
    p = run("--port", str(free_port_run()), "--host", "127.0.0.2")
    line = p.wait_for_banner()
    assert line == "Open http://127.0.0.2:%d in your browser" % p.port

    def get(host_header):
        with socket.create_connection(("127.0.0.2", p.port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: " + host_header + b"\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            return split_response(b"".join(iter(lambda: s.recv(65536), b"")))

    status, _, body = get(b"127.0.0.2:%d" % p.port)
    assert status == "HTTP/1.0 200 OK" and 'placeholder="search your index"' in body
    assert get(b"127.0.0.3:%d" % p.port)[0] == "HTTP/1.0 403 Forbidden"
    assert get(b"rebound.example:%d" % p.port)[0] == "HTTP/1.0 403 Forbidden"


def test_many_clients_at_once_are_all_answered(app):
    # Twice as many connections as the gateway keeps open, every request sent before any answer is
    # read: the first ones fill the limit, the rest wait their turn, and all are answered.
    import socket
    clients = []
    for _ in range(16):
        s = socket.create_connection(("127.0.0.1", app.port), timeout=10)
        s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n")
        clients.append(s)
    answers = []
    for s in clients:
        with s:
            answers.append(split_response(b"".join(iter(lambda: s.recv(65536), b"")))[0])
    assert answers == ["HTTP/1.0 404 Not Found"] * 16
