"""The about page and the reindex page, through the built program: the counts, the reindex task
and its progress, and the model's background download that switching semantic search on starts."""
import re
import time

import pytest

from test_settings import MODEL_ID, SAVED, db_exec
from wrenlet_harness import start_browser

MODEL_PATHS = ("onnx/model_quantized.onnx", "tokenizer.json", "tokenizer_config.json")
RELOAD = "<script>setTimeout(function(){location.reload()},2000)</script>"


@pytest.fixture
def no_model(hub):
    """The stand-in hub without the model, whatever earlier tests served."""
    kept = {k: hub.files.pop(k) for k in list(hub.files) if k[0] == MODEL_ID}
    yield
    hub.files.update(kept)


@pytest.fixture
def served_model(hub, model_files):
    for path in MODEL_PATHS:
        hub.files[(MODEL_ID, path)] = (model_files / path).read_bytes()
    yield hub.files
    for path in MODEL_PATHS:
        hub.files.pop((MODEL_ID, path), None)


def test_about_page(run, sandbox):
    b = start_browser(run, sandbox, {"site_name": "Wren <&> nest"})
    page_ids = [db_exec(sandbox, "INSERT INTO pages (url, title, body) VALUES (?, ?, '')", ("https://x.example/%d" % i,
                                                                                          "t%d" % i))
                for i in range(3)]
    used = db_exec(sandbox, "INSERT INTO tags (name) VALUES ('used')")
    db_exec(sandbox, "INSERT INTO tags (name) VALUES ('orphan')")
    for pid in page_ids[:2]:
        db_exec(sandbox, "INSERT INTO page_tags (page_id, tag_id) VALUES (?, ?)", (pid, used))
    db_exec(sandbox, "INSERT INTO subscriptions (dest_hash) VALUES (?)", ("ab" * 16,))

    page = b.get("/about")[1]
    assert "<h1>Wren &lt;&amp;&gt; nest</h1>" in page
    # The version line of --version.
    assert re.search(r'<p class="meta">Wrenlet [^<\s]+</p>', page)
    assert ("<ul><li><b>3</b> page(s) indexed</li><li><b>1</b> tag(s)</li><li><b>1</b> subscription(s)</li></ul>"
            in page)
    assert "<p>This instance is private.</p>" in page and "shares its index" not in page
    # Start-up wrote this instance's destination hash.
    dest_hash = sandbox.setting("dest_hash")
    assert re.fullmatch(r"[0-9a-f]{32}", dest_hash)
    assert "<h2>subscribe</h2>" in page and "<pre>%s</pre>" % dest_hash in page
    assert '<a href="/">search</a> | <a href="/pages">browse</a> | <a href="/tags">tags</a>' in page

    sandbox.store_settings({"sharing_enabled": "1", "dest_hash": ""})
    page = b.get("/about")[1]
    assert "<p>This instance shares its index publicly. Subscribe to join the network.</p>" in page
    assert "This instance is private." not in page
    assert "<h2>subscribe</h2>" not in page and "<pre>" not in page


def reindex_status(page):
    m = re.search(r'<p class="meta">(Reindex [^<]*)</p>', page)
    return m.group(1) if m else None


def test_reindex_page_disabled(run, sandbox):
    b = start_browser(run, sandbox, {"semantic_search": "0"})
    status, page = b.get("/reindex")
    assert status == 200
    assert ('<h2>semantic search index</h2><p>Semantic search is disabled. Enable it in <a href="/style">settings</a>'
            ' to use embeddings.</p><p><a href="/">back to search</a></p>') in page
    assert "<form" not in page.split("<main>", 1)[1]
    # A POST starts nothing either (a run would fetch the model) and answers with the same page.
    status, page = b.post("/reindex", {})
    assert status == 200 and "Semantic search is disabled." in page and "Reindex" not in page


def test_reindex_counts(run, sandbox):
    b = start_browser(run, sandbox, {"semantic_search": "1"})
    assert b.get("/reindex")[1].count("0 of 0 pages have embeddings.") == 1
    p1 = db_exec(sandbox, "INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 'a', '')")
    db_exec(sandbox, "INSERT INTO pages (url, title, body) VALUES ('https://b.example/', 'b', '')")
    sub = db_exec(sandbox, "INSERT INTO subscriptions (dest_hash) VALUES (?)", ("cd" * 16,))
    remote = db_exec(sandbox, "INSERT INTO remote_pages (subscription_id, url, title) VALUES (?, 'https://r/', 'r')",
                     (sub,))
    blob = bytes(1536)
    for i in range(2):
        db_exec(sandbox, "INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 't', ?)",
                (p1, i, blob))
    db_exec(sandbox, "INSERT INTO chunks (remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'r', ?)",
            (remote, blob))
    page = b.get("/reindex")[1]
    assert "<p>1 of 2 pages have embeddings.</p>" in page
    assert reindex_status(page) is None
    assert '<form method="post" action="/reindex"><input type="hidden" name="_csrf"' in page
    assert "reindex all pages</button></form>" in page


def wait_until(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_reindex_of_an_empty_store_writes_no_progress(run, sandbox):
    b = start_browser(run, sandbox, {"semantic_search": "1"})
    assert b.post("/reindex", {})[0] == 302
    seen = set()

    def done():
        seen.add(sandbox.setting("reindex_progress"))
        return reindex_status(b.get("/reindex")[1]) is None

    assert wait_until(done)
    assert seen == {None}, seen


def add_pages(sandbox, n):
    for i in range(n):
        db_exec(sandbox, "INSERT INTO pages (url, title, body) VALUES (?, ?, ?)",
                ("https://p.example/%d" % i, "Page %d" % i, "Words about gardens and tools, page %d." % i))


def test_reindex_running_refuses_a_second_start(run, sandbox, hub, no_model):
    # The hub stays silent, so the run waits for the model with no page done yet.
    hub.hold()
    try:
        b = start_browser(run, sandbox, {"semantic_search": "1", "use_reranker": "0"})
        add_pages(sandbox, 2)
        assert b.post("/reindex", {})[0] == 302
        page = b.get("/reindex")[1]
        assert reindex_status(page) == "Reindex running..."
        assert "<p>0 of 2 pages have embeddings.</p>" in page
        assert "<progress></progress>" in page and RELOAD in page
        status, page = b.post("/reindex", {})
        assert status == 200 and reindex_status(page) == "Reindex running..."
        assert "reindex all pages</button>" in page
    finally:
        hub.release()
    # The hub has no model: the run fails, shows no message and leaves no progress behind.
    assert wait_until(lambda: reindex_status(b.get("/reindex")[1]) is None)
    assert sandbox.setting("reindex_progress") is None
    page = b.get("/reindex")[1]
    assert "<p>0 of 2 pages have embeddings.</p>" in page
    assert "<progress" not in page and RELOAD not in page


def test_reindex_embeds_every_page(run, sandbox, served_model):
    b = start_browser(run, sandbox, {"semantic_search": "1", "use_reranker": "0"})
    add_pages(sandbox, 3)
    seen, statuses, bars = set(), set(), set()
    assert b.post("/reindex", {})[0] == 302

    def done():
        # The progress is kept by the run itself, not written into the settings after every page.
        seen.add(sandbox.setting("reindex_progress"))
        page = b.get("/reindex")[1]
        statuses.add(reindex_status(page))
        bars.update(re.findall(r"<progress[^>]*>[^<]*</progress>", page))
        return "<p>3 of 3 pages have embeddings.</p>" in page and reindex_status(page) is None

    assert wait_until(done, timeout=120)
    assert seen == {None}, seen
    assert statuses <= {None, "Reindex running..."} | {"Reindex in progress: %d/3" % i for i in (1, 2, 3)}, statuses
    assert bars <= {"<progress></progress>"} | {'<progress value="%d" max="3">%d/3</progress>' % (i, i)
                                                for i in (1, 2, 3)}, bars
    assert reindex_status(b.get("/reindex")[1]) is None


def test_progress_left_in_the_settings_by_an_earlier_version_is_dropped(run, sandbox, no_model):
    b = start_browser(run, sandbox, {"semantic_search": "1", "reindex_progress": "<9/x>"})
    page = b.get("/reindex")[1]
    assert sandbox.setting("reindex_progress") is None
    # No run is going on: no status, no bar and no reloading.
    assert reindex_status(page) is None and "<progress" not in page and RELOAD not in page


def test_switching_semantic_search_on_downloads_the_model_in_the_background(run, sandbox, hub, served_model):
    size = len(served_model[(MODEL_ID, "onnx/model_quantized.onnx")])
    b = start_browser(run, sandbox, {"semantic_search": "0"})
    add_pages(sandbox, 2)
    del hub.requests[:]
    hub.stall(1000)
    try:
        started = time.monotonic()
        status, page = b.post("/style", {"semantic_search": "1", "use_reranker": "1"})
        assert time.monotonic() - started < 1.0
        assert ("<p class=\"message ok\" role=\"status\">%s Downloading the semantic search model in the background; searches use keywords until it "
                "is ready. <a href=\"/reindex\">manage semantic index</a> shows its progress.</p>" % "Saved.") in page
        want = ("<p class=\"meta\">Downloading the semantic search model: model.onnx (file 1 of 3), 1000 of %d "
                "bytes.</p><progress value=\"1000\" max=\"%d\"></progress>" % (size, size))
        assert wait_until(lambda: want in b.get("/reindex")[1]), b.get("/reindex")[1]
        assert RELOAD in b.get("/reindex")[1]
        # Searching meanwhile answers at once, by keywords.
        started = time.monotonic()
        page = b.get("/?q=gardens")[1]
        assert time.monotonic() - started < 1.0
        assert "Page 0" in page and "Page 1" in page
        # A second save while it runs starts nothing new and says the same.
        assert "Downloading the semantic search model in the background" in b.post("/style", {"semantic_search": "1"})[1]
    finally:
        hub.release()
    # Once the model is in, the pages saved before get their vectors, and the page stops reloading.
    assert wait_until(lambda: "<p>2 of 2 pages have embeddings.</p>" in b.get("/reindex")[1], timeout=120)
    page = b.get("/reindex")[1]
    assert "Downloading" not in page and RELOAD not in page and "could not be" not in page
    assert len([r for r in hub.requests if r.endswith("/onnx/model_quantized.onnx")]) == 1


def test_a_failed_download_is_shown_with_its_reason(run, sandbox, hub, no_model):
    b = start_browser(run, sandbox, {"semantic_search": "0"})
    page = b.post("/style", {"semantic_search": "1"})[1]
    assert "Downloading the semantic search model in the background" in page
    reason = re.compile(r'<p class="meta">The semantic search model could not be downloaded or loaded: Cannot '
                        r'download http://127\.0\.0\.1:\d+/%s/resolve/main/onnx/model_quantized\.onnx: [^<]*404[^<]*</p>'
                        % re.escape(MODEL_ID))
    assert wait_until(lambda: reason.search(b.get("/reindex")[1])), b.get("/reindex")[1]
    assert RELOAD not in b.get("/reindex")[1]
    # Saving again soon after does not ask the hub again, and says why.
    asked = len(hub.requests)
    page = b.post("/style", {"semantic_search": "1"})[1]
    assert "The semantic search model could not be downloaded: Cannot download http://127.0.0.1:" in page
    assert "It is tried again a few minutes after the failure." in page
    time.sleep(0.5)
    assert len(hub.requests) == asked
