"""Saving pages and finding them again, through the built program, from a real HTTPS site that
lives in a network namespace made by the test."""
import re
import urllib.parse

import pytest

import netns_site
from wrenlet_harness import Browser

pytestmark = pytest.mark.skipif(not netns_site.available(), reason="needs root and iproute2 for a network namespace")


def q(text):
    return "/?q=" + urllib.parse.quote(text)


def test_add_a_page_and_find_it(browser, site, sandbox):
    status, page = browser.post("/add", {"url": site.base + "/garden", "note": "for the allotment",
                                         "tags": "Garden, Tools"})
    assert status == 200
    assert "Indexed: https://203.0.113.10/garden" in page

    status, page = browser.get(q("the garden"))
    assert '<a href="https://203.0.113.10/garden" rel="noreferrer noopener">Garden tools for small plots</a>' in page
    assert "A guide to the hand tools a small vegetable plot needs." in page
    assert '<div class="note"><em>for the allotment</em></div>' in page
    assert '<a href="/tags/garden" class="tag">[garden]</a> <a href="/tags/tools" class="tag">[tools]</a>' in page
    assert "1 pages indexed" in page

    # Adding it again without tags keeps them and clears the note.
    assert "Indexed: " in browser.post("/add", {"url": "http://203.0.113.10/garden"})[1]
    page = browser.get(q("garden"))[1]
    assert '[garden]</a>' in page and 'class="note"' not in page
    assert "1 pages indexed" in page


def test_trusted_sites_and_escaping(browser, site):
    browser.post("/add", {"url": site.base + "/garden"})
    browser.post("/add", {"url": site.base + "/hostile"})
    page = browser.get(q("compost"))[1]
    trusted = page[page.index('<details class="trusted">'):]
    assert "from your trusted sites (" in trusted
    assert "Compost heaps explained" in trusted and "Off-site compost link" not in trusted
    page = browser.get(q("mulch"))[1]
    assert "<script>alert" not in page and "<img src=x" not in page
    assert "Evil &lt;script&gt;alert(1)&lt;/script&gt; title" in page
    assert "&lt;img src=x onerror=alert(2)&gt; mulch label" in page
    # The excerpt of the saved text: the word marked, the page's markup shown as text.
    excerpt = page.split('<p class="excerpt">', 1)[1].split("</p>", 1)[0]
    assert excerpt == ("Evil &lt;script&gt;alert(1)&lt;/script&gt; title <mark>mulch</mark> "
                       "&lt;img src=x onerror=alert(2)&gt; <mark>mulch</mark> label")
    assert '<p class="result-count">1 result</p>' in page


def test_search_queries_that_hurt(browser, site):
    browser.post("/add", {"url": site.base + "/garden"})
    for query in ['"garden', "garden)", "readme.txt", "AND OR NOT", "*", "the of", "c(++)", "gar*den", "NEAR(garden"]:
        status, page = browser.get(q(query))
        assert status == 200, query
        assert 'name="q" value="' in page
    assert "Garden tools for small plots" in browser.get(q("tools garden"))[1]


def test_words_copied_from_a_page_find_it(browser, site):
    browser.post("/add", {"url": site.base + "/words"})
    browser.post("/add", {"url": site.base + "/garden"})
    for words in ["node.js", "example.com", "C#", "1.2.3", "section 5.2", "don't", "e-mail", "wi-fi", "Don't e-mail",
                  "it’s fine.", "(see section", "C# too:", "node.j"]:
        page = browser.get(q(words))[1]
        assert "Notes from the workbench" in page, words
        # "C#" alone is the prefix c, which "compost" on the garden page begins with. Of several
        # words, the garden page may hold some: then it follows, never among the pages with all.
        if words != "C#":
            all_words = page.split('<h2 class="partial">pages with some of your words</h2>')[0]
            assert "Garden tools for small plots" not in all_words, words


def test_the_interface_answers_while_a_slow_add_runs(browser, site):
    import threading
    import time
    adder = Browser(browser.program)
    added = {}
    t = threading.Thread(target=lambda: added.update(page=adder.post("/add", {"url": site.base + "/slow"})[1]))
    t.start()
    time.sleep(2)  # the add now waits on the site, which takes about 12 s to send the page
    assert t.is_alive()
    began = time.monotonic()
    status, page = browser.get("/")
    took = time.monotonic() - began
    assert status == 200 and 'placeholder="search your index"' in page
    assert took < 2, "GET / took %.1f s beside the add" % took
    assert t.is_alive(), "the add was still running"
    t.join(60)
    assert "Indexed: https://203.0.113.10/slow" in added["page"]
    assert "Slow but steady" in browser.get(q("tortoise"))[1]


def test_refusing_sites_lead_to_manual_entry(browser, site):
    for path in ["/blocked", "/challenge"]:
        status, page = browser.post("/add", {"url": site.base + path, "note": "n", "tags": "t"})
        assert status == 200
        assert "<h1>add url (manual entry)</h1>" in page, path
        assert 'name="url" value="https://203.0.113.10%s"' % path in page
    page = browser.post("/add/manual", {"url": site.base + "/blocked", "note": "n", "tags": "t",
                                        "manual_title": "Shy site", "manual_description": "A site that hides."})[1]
    assert 'Added manually: <a href="https://203.0.113.10/blocked" rel="noreferrer noopener">Shy site</a>' in page
    assert "Shy site" in browser.get(q("hides"))[1]


def test_refused_and_failing_addresses(browser, site):
    cases = [
        ("https://127.0.0.1/", "Error: URL resolves to blocked address: 127.0.0.1"),
        ("https://10.1.2.3/", "Error: URL resolves to blocked address: 10.1.2.3"),
        ("ftp://203.0.113.10/", "URL must start with http:// or https://"),
        ("https://203.0.113.10:99999/", "Error: "),
        (site.base + "/missing", "Error: could not fetch or index that URL. "),
    ]
    for url, message in cases:
        status, page = browser.post("/add", {"url": url})
        assert status == 200 and message in page, (url, page[-400:])
    assert "0 pages indexed" in browser.get(q("anything"))[1]


def test_partial_matches_and_query_syntax(browser, site):
    browser.post("/add", {"url": site.base + "/garden", "tags": "Garden"})
    browser.post("/add", {"url": site.base + "/compost"})
    heading = '<h2 class="partial">pages with some of your words</h2>'
    page = browser.get(q("compost zyxwvut"))[1]
    assert heading in page and page.index(heading) < page.index(">Compost heaps</a>")
    page = browser.get(q("compost layers"))[1]
    assert page.index(">Compost heaps</a>") < page.index(heading) < page.index(">Garden tools for small plots</a>")
    assert heading not in browser.get(q("compost"))[1]
    assert ">Compost heaps</a>" not in browser.get(q("compost -layers"))[1]
    for query in ["#garden", "tag:GARDEN", "site:203.0.113.10 #garden", "tools #garden"]:
        page = browser.get(q(query))[1]
        assert ">Garden tools for small plots</a>" in page and ">Compost heaps</a>" not in page, query
    page = browser.get(q("site:203.0.113.10"))[1]
    assert '<p class="result-count">2 results</p>' in page
    assert "No results in your index." in browser.get(q("compost site:example.org"))[1]
    assert '<a href="/search/help" class="search-help">search help</a>' in browser.get("/")[1]
    status, page = browser.get("/search/help")
    assert status == 200 and "<code>site:example.org</code>" in page


def test_bookmark_endpoint(browser, site, sandbox):
    status, text = browser.get("/bookmark?url=" + urllib.parse.quote(site.base + "/compost"))
    assert (status, text) == (403, "error: invalid or missing token")
    token = sandbox.setting("bookmark_token")
    assert re.fullmatch(r"[0-9a-f]{32}", token)
    assert browser.get("/bookmark?token=" + "0" * 32)[0] == 403
    assert browser.get("/bookmark?token=" + token) == (200, "error: invalid url")
    assert browser.get("/bookmark?token=%s&url=%s" % (token, urllib.parse.quote(site.base + "/moved"))) == \
        (200, "ok: Compost heaps")
    status, text = browser.get("/bookmark?token=%s&url=%s" % (token, urllib.parse.quote(site.base + "/blocked")))
    assert (status, text) == (200, "error: Site blocks automated access: 403")
    assert "Compost heaps" in browser.get(q("layers"))[1]
    assert not any(token in line for line in browser.program.seen)
