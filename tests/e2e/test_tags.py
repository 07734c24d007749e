"""The tag pages through the built program: every tag with its count, and the pages of one tag."""
import re
import sqlite3
import urllib.parse

import pytest

from test_library import Store, browser, store  # noqa: F401 (fixtures)

def test_tags_list_order_counts_and_empty_form(browser, store):
    page = browser.get("/tags")[1]
    assert "<p>No tags yet. Add tags when saving or editing pages.</p><a href=\"/\">back</a>" in page
    assert "<h1>tags</h1>" not in page
    # a tag no page carries does not count
    db = sqlite3.connect(store.path)
    db.execute("INSERT INTO tags (name) VALUES ('orphan')")
    db.commit()
    db.close()
    assert "No tags yet" in browser.get("/tags")[1]
    for i in range(3):
        store.add("https://example.org/m%d" % i, "M", tags=["mesh"])
    store.add("https://example.org/s", "S", tags=["solarpunk", "Zed", "\u00e9t\u00e9"])
    page = browser.get("/tags")[1]
    assert "<h1>tags</h1>" in page and "No tags yet" not in page
    names = re.findall(r'<li><a href="/tags/[^"]*">([^<]*)</a> \((\d+)\)</li>', page)
    # byte order: capitals before small letters, non-ASCII last
    assert names == [("Zed", "1"), ("mesh", "3"), ("solarpunk", "1"), ("\u00e9t\u00e9", "1")]

def test_tag_page_rows_and_links(browser, store):
    a = store.add("https://example.org/a", "Slow <page>", note="calm", tags=["slow web", "art"])
    store.add("https://example.org/b", "Other", tags=["art"])
    status, page = browser.get("/tags/slow%20web")
    assert status == 200
    assert "<h1>tag: slow web</h1>" in page and "<p>1 page(s)</p>" in page
    assert "Slow &lt;page&gt; \u2014 <em>calm</em>" in page
    assert '<a href="/tags/art">[art]</a> <a href="/tags/slow%20web">[slow web]</a>' in page
    assert '<a href="https://example.org/a" rel="noreferrer noopener">' in page
    assert "Other" not in page and 'name="ids"' not in page and "/edit/%d" % a not in page
    assert '<a href="/tags">all tags</a> | <a href="/">back</a>' in page

def test_tag_names_are_matched_exactly(browser, store):
    store.add("https://example.org/a", "A", tags=["mesh"])
    status, page = browser.get("/tags/Mesh")
    assert status == 200
    assert "<h1>tag: Mesh</h1>" in page and "<p>0 page(s)</p>" in page and "<ul></ul>" in page
    assert 'class="pagination"' not in page
    assert browser.get("/tags/")[0] == 400

@pytest.mark.parametrize("name", ["c#", "what?", "100%", "r&d", "<i>"])
def test_awkward_tag_names_reach_their_own_page(browser, store, name):
    store.add("https://example.org/a", "Tagged", tags=[name])
    listed = browser.get("/tags")[1]
    href = re.search(r'<li><a href="(/tags/[^"]*)">', listed).group(1)
    assert href == "/tags/" + urllib.parse.quote(name, safe="")
    page = browser.get(href)[1]
    assert "<p>1 page(s)</p>" in page and "Tagged" in page
    assert "<script" not in page.split("<h1>")[1].split("</h1>")[0]

def test_a_tag_on_51_pages(browser, store):
    ids = store.add_many(51, tags=["many"])
    page = browser.get("/tags/many")[1]
    assert "<p>51 page(s)</p>" in page
    assert page.split("<main>", 1)[1].count("<li>") == 50
    assert "page 1 of 2" in page and '<a href="/tags/many?p=2">next &raquo;</a>' in page
    page2 = browser.get("/tags/many?p=2")[1]
    assert page2.split("<main>", 1)[1].count("<li>") == 1 and "<li>Page 1 <a" in page2
    assert len(ids) == 51
