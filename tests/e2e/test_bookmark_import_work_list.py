"""The import at scale, through the built program: the summary accounts for every entry of the
file (duplicates merged and reported), an import killed part-way resumes at the next start, a
cancelled import says what it did not reach, and a name server that never answers costs the
import about one lookup's timeout, not one per bookmark."""
import os
import re
import stat
import time

import pytest

import netns_site
from test_bookmarks import not_saved, pages_of, result_counts, upload, wait_for_result
from wrenlet_harness import Browser, start_browser

netns = pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")


def bookmark_file(marks):
    """A bookmark file of (address, title) pairs, in order."""
    lines = "".join('<DT><A HREF="%s">%s</A>\n' % (url, title) for url, title in marks)
    return "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n" + lines + "</DL><p>\n"


def line(page, element_id):
    found = re.search(r'<p id="%s">(.*?)</p>' % element_id, page, re.S)
    return found.group(1) if found else None


def numbers(summary):
    """The counts of a result line, by name."""
    return {name: int(n) for n, name in re.findall(r"(\d+) (fetched|saved without fetching|refused|invalid|"
                                                    r"failed|not reached)", summary)}


@netns
def test_summary_accounts_for_every_entry_with_duplicates_and_refusals(fetching, sandbox, site):
    b = site.base
    marks = [(b + "/garden", "Garden first"), (b + "/compost", "Compost first"), (b + "/gone-a", "A first"),
             (b + "/gone-b", "B first"), (b + "/garden", "Garden last"), (b + "/compost", "Compost last"),
             (b + "/gone-a", "A last"), (b + "/gone-b", "B last"), ("http://127.0.0.1:1/admin", "Local"),
             ("javascript:alert(1)", "Script"), (b + "/blocked", "Shy")]
    assert upload(fetching, bookmark_file(marks))[0] == 302
    page = wait_for_result(fetching)
    assert result_counts(page) == "Bookmarks imported: 2 fetched, 3 saved without fetching, 1 refused, 1 invalid."
    assert line(page, "bookmark-entries") == "11 entries in the file; 4 duplicates merged."
    assert line(page, "bookmark-duplicates") == "4 addresses appeared twice; the last title was kept."
    counts = numbers(result_counts(page))
    assert sum(counts.values()) + 4 == len(marks)
    reasons = not_saved(page)
    assert len(reasons) == 2 and reasons[0].startswith("http://127.0.0.1:1/admin \u2014 URL resolves to blocked")
    pages = {p["url"]: p for p in pages_of(sandbox)}
    assert sorted(pages) == sorted({b + p for p in ("/garden", "/compost", "/gone-a", "/gone-b", "/blocked")})
    # fetched pages carry their own titles; the others the file's last one
    assert pages[b + "/garden"]["title"] == "Garden tools for small plots"
    assert pages[b + "/gone-a"]["title"] == "A last" and pages[b + "/gone-b"]["title"] == "B last"


@netns
def test_an_address_three_times_is_told_apart(fetching, sandbox, site):
    marks = [(site.base + "/gone-c", "C%d" % n) for n in range(3)] + [(site.base + "/gone-d", "D")]
    upload(fetching, bookmark_file(marks))
    page = wait_for_result(fetching)
    assert result_counts(page) == "Bookmarks imported: 0 fetched, 2 saved without fetching, 0 refused, 0 invalid."
    assert line(page, "bookmark-entries") == "4 entries in the file; 2 duplicates merged."
    assert line(page, "bookmark-duplicates") == "1 address appeared more than once; the last title was kept."
    assert [p["title"] for p in pages_of(sandbox)] == ["C2", "D"]


def slow_marks(site, n):
    return [(site.base + "/pause/p%02d" % i, "Slow %d" % i) for i in range(n)]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(what)


def done_in_work_list(sandbox):
    import sqlite3
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    try:
        return db.execute("SELECT count(*) FROM import_entries WHERE outcome != 0").fetchone()[0]
    finally:
        db.close()


@netns
def test_kill_in_the_middle_resumes_at_the_next_start(run, sandbox, site):
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    first = start_browser(run, sandbox, {"semantic_search": "0"})
    marks = slow_marks(site, 40) + slow_marks(site, 2)  # two duplicates at the end
    assert upload(first, bookmark_file(marks))[0] == 302
    page = first.get("/import")[1]
    assert 'id="bookmark-counts"' in page and 'action="/import/cancel"' in page
    # one site, two fetches at a time, half a second each: about ten seconds in all
    wait_until(lambda: done_in_work_list(sandbox) >= 4, 30, "the import did not get going")
    first.program.proc.kill()
    first.program.proc.wait(10)
    done_before = done_in_work_list(sandbox)
    assert 4 <= done_before < 40, done_before

    second = start_browser(run, sandbox)
    page = wait_for_result(second, timeout=120)
    assert result_counts(page) == "Bookmarks imported: 40 fetched, 0 saved without fetching, 0 refused, 0 invalid."
    assert line(page, "bookmark-entries") == "42 entries in the file; 2 duplicates merged."
    pages = pages_of(sandbox)
    assert sorted(p["url"] for p in pages) == sorted({url for url, _ in marks})
    assert all(p["title"] == "Paused " + p["url"].rsplit("/", 1)[1] for p in pages)


@netns
def test_cancel_reports_what_was_not_reached(fetching, sandbox, site):
    assert upload(fetching, bookmark_file(slow_marks(site, 30)))[0] == 302
    wait_until(lambda: done_in_work_list(sandbox) >= 2, 30, "the import did not get going")
    # the cancel form is a form like every other: without its token it is refused
    stranger = Browser(fetching.program)
    stranger.get("/")
    assert stranger._request("POST", "/import/cancel", b"", {"Content-Type": "application/x-www-form-urlencoded"}
                             )[0] == 403
    status, _ = fetching.post("/import/cancel", {})
    assert status == 302
    page = wait_for_result(fetching, timeout=60)
    summary = result_counts(page)
    assert summary.startswith("Bookmark import cancelled: ")
    counts = numbers(summary)
    assert counts["fetched"] >= 2 and counts["not reached"] > 0
    assert counts["fetched"] + counts["not reached"] == 30
    unreached = [r for r in not_saved(page) if r.endswith("not reached: the import was cancelled")]
    assert len(unreached) == counts["not reached"]
    assert len(pages_of(sandbox)) == counts["fetched"]
    status, page = fetching.post("/import/cancel", {})
    assert status == 200 and "No import is running." in page


@netns
def test_a_name_server_that_never_answers(run, sandbox, site, tmp_path):
    """The program runs with a resolv.conf naming an address routed into the test's namespace,
    where nothing answers: every lookup waits for the resolver's time-out."""
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver %s\noptions timeout:5 attempts:2\n" % netns_site.SILENT_ADDRESSES[0])
    wrapper = tmp_path / "wrenlet-silent-dns"
    real = os.environ.get("WRENLET_BIN") or os.path.join(os.environ["WRENLET_BUILD_DIR"], "wrenlet")
    # a mount namespace of its own: the machine's resolv.conf is left as it is
    wrapper.write_text('#!/bin/sh\nexec unshare --mount sh -c \'mount --bind "$0" /etc/resolv.conf && exec "$@"\' '
                       '"%s" "%s" "$@"\n' % (resolv, os.path.abspath(real)))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    sandbox.store_settings({"semantic_search": "0"})
    from wrenlet_harness import free_port_run
    program = run("--port", str(free_port_run()), binary=str(wrapper))
    program.wait_for_banner()
    b = Browser(program)
    marks = [("https://site-%d.wrenlet-test.example/page" % n, "Own title %d" % n) for n in range(133)]
    start = time.monotonic()
    assert upload(b, bookmark_file(marks))[0] == 302
    page = wait_for_result(b, timeout=120)
    took = time.monotonic() - start
    assert result_counts(page) == "Bookmarks imported: 0 fetched, 133 saved without fetching, 0 refused, 0 invalid."
    assert took < 90, took
    assert sorted(p["title"] for p in pages_of(sandbox)) == sorted(title for _, title in marks)
