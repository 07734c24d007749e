#!/usr/bin/env python3
"""The search benchmark's HTTP column: starts the built program on a collection made by
bench_search_build, in the benchmarks' sandbox (a mesh configuration whose only interface aims at
a closed port on 127.0.0.1, HF_ENDPOINT on a closed loopback port), and runs bench_search with
--http on its port, so that every query is also timed as a browser's first visit: a new
connection per request, through the gateway, beside the bare FTS5 query.

  http_search.py --wrenlet build/wrenlet --bench build/bench/search/bench_search --home DIR [bench_search options]

Semantic search is turned off in the store first (the keyword page is what is measured).
"""
import argparse
import os
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import wrenlet_harness as harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wrenlet", required=True)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--home", required=True)
    args, rest = parser.parse_known_args()
    home = os.path.abspath(args.home)
    store = os.path.join(home, ".wrenlet", "index.db")
    if not os.path.exists(store):
        sys.exit("no collection at %s (run bench_search_build first)" % store)

    with tempfile.TemporaryDirectory(prefix="wrenlet-bench-") as root:
        rns_dir = os.path.join(root, "rns")
        os.makedirs(rns_dir)
        transport_port = harness.free_port_run(1)
        with open(os.path.join(rns_dir, "config"), "w") as f:
            f.write(harness.MESH_CONFIG.format(port=transport_port))
        db = sqlite3.connect(store)
        for key, value in {"transport_host": "127.0.0.1", "transport_port": str(transport_port),
                           "semantic_search": "0", "use_reranker": "0"}.items():
            db.execute("INSERT INTO settings (key, value) VALUES (?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value", (key, value))
        db.commit()
        db.close()

        env = dict(os.environ, HOME=home, RNS_CONFIG_DIR=rns_dir, HF_ENDPOINT="http://127.0.0.1:9",
                   HF_HOME=os.path.join(root, "hf"))
        sandbox = type("BenchSandbox", (), {"env": env, "root": root})()
        port = harness.free_port_run(1)
        program = harness.Program(sandbox, args=["--port", str(port)], binary=os.path.abspath(args.wrenlet))
        try:
            program.wait_for_banner(timeout=120)
            print("program: %s on 127.0.0.1:%d" % (args.wrenlet, program.port), flush=True)
            status = subprocess.call([args.bench, "--home", home, "--http", str(program.port), *rest])
        finally:
            program.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
