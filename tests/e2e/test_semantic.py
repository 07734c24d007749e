"""Semantic search through the built program: the model comes from a loopback stand-in for the
hub, and only once the owner has switched semantic search on; a saved page is found by meaning as
well as by its words, and saving never waits for the hub."""
import os
import re
import sqlite3
import time
import urllib.parse

import netns_site  # noqa: F401  (the site fixture needs it)
from wrenlet_harness import Browser, free_port_run

MODEL_ID = "Snowflake/snowflake-arctic-embed-s"


def served(hub, model_files):
    """The stand-in hub serves the test model."""
    for path in ("onnx/model_quantized.onnx", "tokenizer.json", "tokenizer_config.json"):
        hub.files[(MODEL_ID, path)] = (model_files / path).read_bytes()


def started_with_meaning(run, sandbox, site, hub, model_files):
    """The program with semantic search on (reranker off), trusting the test site, once its model
    is ready."""
    served(hub, model_files)
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    sandbox.store_settings({"semantic_search": "1", "use_reranker": "0"})
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    p.wait_for(lambda l: l.startswith("Semantic search "), timeout=120)
    assert "Semantic search ready." in p.seen, p.seen
    return p


def test_page_found_by_keyword_and_by_meaning(run, sandbox, site, hub, model_files):
    p = started_with_meaning(run, sandbox, site, hub, model_files)
    assert os.path.exists(os.path.join(sandbox.data_dir, "models", "snowflake-arctic-embed-s"))

    browser = Browser(p)
    assert "Indexed: https://203.0.113.10/garden" in browser.post("/add", {"url": site.base + "/garden"})[1]
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    chunks = db.execute("SELECT count(*) FROM chunks c JOIN pages p ON p.id = c.page_id "
                        "WHERE p.url = 'https://203.0.113.10/garden'").fetchone()[0]
    db.close()
    assert chunks >= 1

    # By its words, and by meaning alone: no word of this query is on the page.
    assert "Garden tools for small plots" in browser.get("/?q=garden")[1]
    page = browser.get("/?q=" + urllib.parse.quote("zebra quantum"))[1]
    assert "Garden tools for small plots" in page
    assert "No results in your index." not in page


def chunk_count(sandbox, url):
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    try:
        return db.execute("SELECT count(*) FROM chunks c JOIN pages p ON p.id = c.page_id WHERE p.url = ?",
                          (url,)).fetchone()[0]
    finally:
        db.close()


def test_adds_never_wait_for_a_silent_hub(run, sandbox, site, hub, model_files):
    served(hub, model_files)
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    # Off at the start; switched on on the settings page, which asks the silent hub for the model.
    sandbox.store_settings({"use_reranker": "0"})
    garden, compost = "https://203.0.113.10/garden", "https://203.0.113.10/compost"
    del hub.requests[:]
    hub.hold()
    try:
        p = run("--port", str(free_port_run()))
        p.wait_for_banner()
        p.wait_for(lambda l: l == "Semantic search disabled.")
        browser = Browser(p)
        browser.post("/style", {"semantic_search": "1"})
        for url in (garden, compost):
            started = time.monotonic()
            text = browser.post("/add", {"url": url})[1]
            elapsed = time.monotonic() - started
            assert "Indexed: " + url in text
            assert elapsed < 1.0, "the add waited %.1f s on the hub" % elapsed
        deadline = time.monotonic() + 10
        while not hub.requests and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        # One download, held by the silent hub; the pages are stored without vectors.
        assert hub.requests == ["/%s/resolve/main/onnx/model_quantized.onnx" % MODEL_ID]
        assert chunk_count(sandbox, garden) == 0
        # Searching meanwhile answers by keywords.
        started = time.monotonic()
        assert "Garden tools for small plots" in browser.get("/?q=garden")[1]
        assert time.monotonic() - started < 1.0
    finally:
        hub.release()

    # The hub answers: the model arrives and both pages get their vectors.
    deadline = time.monotonic() + 120
    while (chunk_count(sandbox, garden) == 0 or chunk_count(sandbox, compost) == 0) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert chunk_count(sandbox, garden) >= 1 and chunk_count(sandbox, compost) >= 1
    page = browser.get("/?q=" + urllib.parse.quote("zebra quantum"))[1]
    assert "Garden tools for small plots" in page
    assert "No results in your index." not in page


def ticked(settings_page):
    """Whether the settings page shows the semantic search box ticked."""
    return re.search(r'name="semantic_search" value="1"( checked)?', settings_page).group(1) is not None


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.1)
    return predicate()


def test_nothing_is_downloaded_until_semantic_search_is_switched_on(run, sandbox, site, hub, model_files):
    served(hub, model_files)
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    garden = "https://203.0.113.10/garden"
    del hub.requests[:]
    # A fresh instance: nothing about semantic search is stored.
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    p.wait_for(lambda l: l == "Semantic search disabled.")
    b = Browser(p)
    assert not ticked(b.get("/style")[1])
    # Saving pages by address and by hand, searching, and the reindex page and its button.
    assert "Indexed: " + garden in b.post("/add", {"url": garden})[1]
    assert "Added manually" in b.post("/add/manual", {"url": "https://pages.example/1", "note": "", "tags": "",
                                                      "manual_title": "Compost heaps in winter",
                                                      "manual_description": "Turning the heap."})[1]
    assert "Garden tools for small plots" in b.get("/?q=garden")[1]
    assert "Compost heaps in winter" in b.get("/?q=" + urllib.parse.quote("compost heaps"))[1]
    for status, page in (b.get("/reindex"), b.post("/reindex", {})):
        assert status == 200 and "Semantic search is disabled." in page and "have embeddings" not in page
    time.sleep(1.0)
    assert hub.requests == [], hub.requests
    assert chunk_count(sandbox, garden) == 0
    assert sandbox.setting("semantic_search") is None

    # The owner ticks the box: the download starts, and the pages saved before get their vectors.
    assert "Downloading the semantic search model in the background" in b.post("/style", {"semantic_search": "1"})[1]
    assert wait_until(lambda: hub.requests, 10), "no download after the box was ticked"
    assert hub.requests[0] == "/%s/resolve/main/onnx/model_quantized.onnx" % MODEL_ID
    assert wait_until(lambda: chunk_count(sandbox, garden) >= 1, 120)


def test_a_store_with_vectors_from_before_the_default_keeps_semantic_search_on(run, sandbox, hub, model_files):
    served(hub, model_files)
    # A store written by an earlier version, when an absent setting meant on: pages with vectors.
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    p.stop()
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "index.db"))
    page = db.execute("INSERT INTO pages (url, title, body) VALUES ('https://pages.example/old', 'Old', 'x')").lastrowid
    db.execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'x', ?)",
               (page, bytes(1536)))
    db.execute("DELETE FROM settings WHERE key = 'semantic_search'")
    db.commit()
    db.close()

    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    line = p.wait_for(lambda l: l.startswith("Semantic search "), timeout=120)
    assert line.startswith("Semantic search ready"), p.seen
    assert sandbox.setting("semantic_search") == "1"
    assert ticked(Browser(p).get("/style")[1])


def result_order(page, titles):
    """The titles found on a results page, in the order they appear."""
    return sorted((t for t in titles if t in page), key=page.index)


def test_a_clean_stop_saves_the_graph_and_the_next_start_loads_it(run, sandbox, hub, model_files):
    import signal
    served(hub, model_files)
    sandbox.store_settings({"semantic_search": "1", "use_reranker": "0"})
    graph = os.path.join(sandbox.data_dir, "index.db.hnsw")
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    p.wait_for(lambda l: l.startswith("Semantic search "), timeout=120)
    assert "Semantic search ready." in p.seen, p.seen
    browser = Browser(p)
    browser.get("/")
    titles = ["Garden tools for small plots", "Compost heaps in winter", "Bicycle chain care",
              "Sourdough starter feeding", "Tide tables for sailors"]
    for i, title in enumerate(titles):
        page = browser.post("/add/manual", {"url": "https://pages.example/%d" % i, "note": "", "tags": "",
                                            "manual_title": title, "manual_description": title + " explained."})[1]
        assert "Added manually" in page
    query = "/?q=" + urllib.parse.quote("zebra quantum")
    before = result_order(browser.get(query)[1], titles)
    assert before
    assert not os.path.exists(graph)  # the start found nothing to build

    p.stop()
    assert p.proc.returncode == -signal.SIGTERM, "the stop no longer ends the program as SIGTERM does"
    assert os.path.exists(graph)
    saved = os.stat(graph)

    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    p.wait_for(lambda l: l.startswith("Semantic search "), timeout=120)
    assert "Semantic search ready." in p.seen, p.seen
    # A rebuild would have saved a new file under the name.
    assert os.stat(graph).st_ino == saved.st_ino, "the saved graph was rebuilt instead of loaded"
    browser = Browser(p)
    assert result_order(browser.get(query)[1], titles) == before


def test_imported_pages_are_found_by_keyword_at_once_and_by_meaning_once_embedded(run, sandbox, site, hub,
                                                                                     model_files):
    """An import leaves the vectors to the background embedding, which runs the model on the
    imported pages together; the pages are searchable by their words as soon as they are saved."""
    from test_bookmarks import upload, wait_for_result
    p = started_with_meaning(run, sandbox, site, hub, model_files)

    links = [("/garden", "Garden"), ("/compost", "Compost"), ("/words", "Workbench"),
             ("/not-there", "Orchard pruning calendar")]  # not fetched: saved from the bookmark's title
    marks = "".join('<DT><A HREF="%s%s">%s</A>\n' % (site.base, path, title) for path, title in links)
    browser = Browser(p)
    status, _ = upload(browser, "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n%s</DL><p>\n" % marks)
    assert status == 302
    wait_for_result(browser)
    assert "Garden tools for small plots" in browser.get("/?q=garden")[1]
    assert "Orchard pruning calendar" in browser.get("/?q=orchard")[1]

    deadline = time.monotonic() + 60
    urls = [site.base + path for path, _ in links]
    while time.monotonic() < deadline and not all(chunk_count(sandbox, u) >= 1 for u in urls):
        time.sleep(0.2)
    assert all(chunk_count(sandbox, u) >= 1 for u in urls), [chunk_count(sandbox, u) for u in urls]
    page = browser.get("/?q=" + urllib.parse.quote("zebra quantum"))[1]
    assert "Garden tools for small plots" in page
    assert "No results in your index." not in page
