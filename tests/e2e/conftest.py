import pytest

from wrenlet_harness import LoopbackHub, Program, Sandbox


@pytest.fixture(scope="session")
def hub():
    h = LoopbackHub()
    yield h
    h.close()


@pytest.fixture
def sandbox(hub):
    s = Sandbox(hub.url)
    yield s
    s.cleanup()


@pytest.fixture
def run(sandbox):
    """Starts the program in the sandbox; every program started is stopped afterwards."""
    started = []

    def start(*args, **kwargs):
        p = Program(sandbox, args, **kwargs)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


@pytest.fixture
def app(run):
    """A running program on a free run of ports, past its banner."""
    from wrenlet_harness import free_port_run
    p = run("--port", str(free_port_run()))
    p.wait_for_banner()
    return p


@pytest.fixture(scope="session")
def site():
    """A web site on a documentation address inside a network namespace made for the test run."""
    import netns_site
    if not netns_site.available():
        pytest.skip("needs root and iproute2 for a network namespace")
    s = netns_site.NetnsSite()
    yield s
    s.close()


@pytest.fixture
def fetching(run, sandbox, site):
    """A running program that trusts the namespace site's certificate authority, without semantic search."""
    from wrenlet_harness import start_browser
    sandbox.env["SSL_CERT_FILE"] = site.ca_file
    return start_browser(run, sandbox, {"semantic_search": "0"})


@pytest.fixture
def browser(fetching):
    """The same, under the name most modules use (some have a browser of their own, without the site)."""
    return fetching


@pytest.fixture(scope="session")
def model_files(tmp_path_factory):
    """A small embedding model and tokenizer made for the test, in the hub repository's layout."""
    import pathlib
    import sys
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "semantic"))
    import make_fixtures
    out = tmp_path_factory.mktemp("model")
    make_fixtures.make_all(out)
    return out
