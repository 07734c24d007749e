"""Shared fixtures of the reference comparisons: the probe program and the generated models."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "semantic"))

import make_fixtures  # noqa: E402


def probe_path():
    path = os.environ.get("SEMANTIC_PROBE")
    if not path:
        build = os.environ.get("WRENLET_BUILD_DIR", str(ROOT / "build"))
        path = str(pathlib.Path(build) / "tests" / "semantic" / "semantic_probe")
    if not os.path.exists(path):
        pytest.skip(f"semantic_probe not built at {path}")
    return path


def run_probe(args, payload, env=None, check=True):
    proc = subprocess.run([probe_path(), *args], input=json.dumps(payload), capture_output=True,
                          text=True, env=env, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"semantic_probe {args} failed: {proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory):
    out = tmp_path_factory.mktemp("fixtures")
    make_fixtures.make_all(out)
    return out
