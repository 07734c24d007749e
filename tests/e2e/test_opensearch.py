"""The browser's address bar: the OpenSearch description the program serves, and the link to it in
the head of every page."""
import re
import urllib.parse
import xml.etree.ElementTree as ET

from wrenlet_harness import Browser, split_response

NS = "{http://a9.com/-/spec/opensearch/1.1/}"
LINK = '<link rel="search" type="application/opensearchdescription+xml" title="%s" href="/opensearch.xml">'


def description(app, host):
    status, headers, body = split_response(app.raw(b"GET /opensearch.xml HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"))
    assert status == "HTTP/1.0 200 OK"
    assert "Content-Type: application/opensearchdescription+xml" in headers
    root = ET.fromstring(body.encode())
    assert root.tag == NS + "OpenSearchDescription"
    return root


def test_description_names_the_site_and_the_search_page_the_browser_used(app):
    for host, expected in [(b"localhost:%d" % app.port, "http://localhost:%d/?q={searchTerms}" % app.port),
                           (b"127.0.0.1:%d" % app.port, "http://127.0.0.1:%d/?q={searchTerms}" % app.port),
                           (b"[::1]:%d" % app.port, "http://[::1]:%d/?q={searchTerms}" % app.port),
                           # A port that is no number is not put into an address: the configured one is.
                           (b"localhost:1/x?", "http://localhost:%d/?q={searchTerms}" % app.port)]:
        root = description(app, host)
        assert root.find(NS + "ShortName").text == "wrenlet"
        assert root.find(NS + "InputEncoding").text == "UTF-8"
        assert root.find(NS + "Description").text
        urls = root.findall(NS + "Url")
        assert [(u.get("type"), u.get("template")) for u in urls] == [("text/html", expected)], host

    # The template, filled in as a browser does, opens the search page with the words searched.
    template = description(app, b"localhost:%d" % app.port).find(NS + "Url").get("template")
    path = urllib.parse.urlsplit(template.replace("{searchTerms}", urllib.parse.quote("garden tools"))).path
    query = urllib.parse.urlsplit(template.replace("{searchTerms}", "garden")).query
    assert path == "/" and query == "q=garden"
    page = Browser(app).get("/?" + query)[1]
    assert 'name="q" value="garden"' in page


def test_a_site_name_with_markup_stays_well_formed_and_is_shortened(run, sandbox):
    from wrenlet_harness import free_port_run
    name = "Ada's <search> & notes, long"
    sandbox.store_settings({"site_name": name})
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    root = description(p, b"localhost:%d" % p.port)
    assert root.find(NS + "ShortName").text == name[:16]
    assert name in root.find(NS + "Description").text
    page = Browser(p).get("/")[1]
    assert LINK % "Ada&#x27;s &lt;search&gt; &amp; notes, long" in page


def test_every_page_links_the_description_in_its_head(app):
    browser = Browser(app)
    for path in ["/", "/?q=anything", "/add", "/pages", "/tags", "/subscriptions", "/style", "/about", "/import",
                 "/reindex", "/nowhere"]:
        page = browser.get(path)[1]
        head = page.split("</head>", 1)[0]
        assert head.count(LINK % "wrenlet") == 1, path
    # The starting template offered for the owner's own frame links it too.
    template = re.search(r'<textarea name="template"[^>]*>(.*?)</textarea>', browser.get("/style")[1], re.S).group(1)
    assert "href=&quot;/opensearch.xml&quot;" in template
