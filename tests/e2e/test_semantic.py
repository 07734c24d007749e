"""Semantic search through the built program: the model comes from a loopback stand-in for the
hub, a saved page is found by meaning as well as by its words, and saving never waits for the hub."""
import sqlite3
import os
import time
import urllib.parse

import netns_site  # noqa: F401  (the site fixture needs it)
from wrenlet_harness import Browser, free_port_run

MODEL_ID = "Snowflake/snowflake-arctic-embed-s"


def test_page_found_by_keyword_and_by_meaning(run, sandbox, site, hub, model_files):
    for path in ("onnx/model_quantized.onnx", "tokenizer.json", "tokenizer_config.json"):
        hub.files[(MODEL_ID, path)] = (model_files / path).read_bytes()
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    sandbox.store_settings({"semantic_search": "1", "use_reranker": "0"})
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    p.wait_for(lambda l: l.startswith("Semantic search "), timeout=120)
    assert "Semantic search ready." in p.seen, p.seen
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
    for path in ("onnx/model_quantized.onnx", "tokenizer.json", "tokenizer_config.json"):
        hub.files[(MODEL_ID, path)] = (model_files / path).read_bytes()
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    # semantic_search absent: the start-up leaves the model alone, saving a page asks for it.
    sandbox.store_settings({"use_reranker": "0"})
    garden, compost = "https://203.0.113.10/garden", "https://203.0.113.10/compost"
    del hub.requests[:]
    hub.hold()
    try:
        p = run("--port", str(free_port_run()))
        p.wait_for_banner()
        p.wait_for(lambda l: l == "Semantic search disabled.")
        browser = Browser(p)
        browser.get("/")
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


def result_order(page, titles):
    """The titles found on a results page, in the order they appear."""
    return sorted((t for t in titles if t in page), key=page.index)


def test_a_clean_stop_saves_the_graph_and_the_next_start_loads_it(run, sandbox, hub, model_files):
    import signal
    for path in ("onnx/model_quantized.onnx", "tokenizer.json", "tokenizer_config.json"):
        hub.files[(MODEL_ID, path)] = (model_files / path).read_bytes()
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
