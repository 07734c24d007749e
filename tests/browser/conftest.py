"""The browser suite reuses the end-to-end harness and fixtures (a sealed HOME, the loopback hub,
the namespace site) and adds the chromium driver."""
import importlib.util
import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e")
sys.path.insert(0, E2E)

_spec = importlib.util.spec_from_file_location("e2e_fixtures", os.path.join(E2E, "conftest.py"))
_e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_e2e)
hub, sandbox, run, app, site = _e2e.hub, _e2e.sandbox, _e2e.run, _e2e.app, _e2e.site

CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")


@pytest.fixture(scope="session")
def drive():
    """drive(scenario, timeout=seconds, **args): runs one scenario of driver.mjs and returns what it saw."""
    for package in ("playwright-core", "axe-core"):
        if not os.path.isdir(os.path.join(HERE, "node_modules", package)):
            pytest.fail(package + " is not installed in tests/browser/node_modules: run scripts/setup")
    if not os.access(CHROMIUM, os.X_OK):
        pytest.fail(CHROMIUM + " is missing: run scripts/setup")
    node = shutil.which("node")

    def run_scenario(scenario, timeout=180, **args):
        done = subprocess.run([node, os.path.join(HERE, "driver.mjs"), scenario, json.dumps(args)], cwd=HERE,
                              capture_output=True, text=True, timeout=timeout, env=dict(os.environ, CHROMIUM=CHROMIUM))
        if done.returncode != 0:
            raise AssertionError("driver %s failed (%d): %s" % (scenario, done.returncode, done.stderr[-4000:]))
        return json.loads(done.stdout.strip().splitlines()[-1])

    return run_scenario


@pytest.fixture(scope="session")
def screenshot_dir():
    build = os.environ.get("WRENLET_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
    out = os.path.join(build, "browser-screenshots")
    os.makedirs(out, exist_ok=True)
    return out
