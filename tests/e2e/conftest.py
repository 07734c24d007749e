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
