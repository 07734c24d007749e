"""AutoInterface figures over a veth pair between two network namespaces (only IPv6 link-local
addresses): discovery time, from starting a stack to its first peer, and the time of a request
answered with 1 MB over a fresh link, for our stack and the reference one.

    flock /tmp/wrenlet-netns.lock .deps/venv/bin/python bench/rns/auto_bench.py [--build build] [--repeat 5]

Needs root (ip netns). Prints one table of medians over --repeat runs.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "interop"))
import mesh  # noqa: E402
import netns_lan  # noqa: E402

MB = 1_000_000
REQUEST = {"method": "GET", "path": "/api/sites", "query": {"size": [str(MB)]}, "body": {}, "gateway_host": ""}


def discovery_seconds(lan, tool, config):
    """Starts a serving stack in b (a is already serving) and polls it until it names a peer."""
    t0 = time.time()
    peer = mesh.Peer(lan.prefix("b") + tool + ["serve", "--config", config, "--announce", "0"])
    try:
        peer.read("ready")
        while time.time() - t0 < 30:
            peer.send("peers")
            if any(peer.read("peers")["peers"]):
                return time.time() - t0
            time.sleep(0.01)
        raise RuntimeError("no peer within 30 s")
    finally:
        peer.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    os.environ["RNS_PROBE"] = str(Path(args.build) / "tests" / "interop" / "rns_probe")
    tools = {"ours": mesh.probe(), "ref": mesh.ref_peer()}
    tmp = Path(tempfile.mkdtemp(prefix="auto-bench-"))
    lan = netns_lan.NetnsLan("ab", tag="bench")
    counter = [0]

    def config(side):
        counter[0] += 1
        return netns_lan.auto_config(tmp / ("c%d" % counter[0]), lan.devices[side])

    rows = []
    try:
        for client, server in (("ours", "ours"), ("ref", "ref"), ("ours", "ref"), ("ref", "ours")):
            srv = mesh.Peer(lan.prefix("a") + tools[server] + ["serve", "--config", config("a")])
            try:
                dest = srv.read("ready")["ready"]
                row = {"pair": "%s -> %s" % (client, server)}
                row["discovery s"] = statistics.median(discovery_seconds(lan, tools[client], config("b"))
                                                       for _ in range(args.repeat))
                out = mesh.run_once(lan.prefix("b") + tools[client] +
                                    ["request", "--config", config("b"), "--dest", dest, "--repeat", str(args.repeat),
                                     "--data", json.dumps(REQUEST), "--request-timeout", "120"], timeout=900)
                if "error" in out:
                    row["1 MB ms"] = out["error"]
                else:
                    assert all(r["body_size"] == MB for r in out["results"])
                    row["link ms"] = statistics.median(r["link_ms"] for r in out["results"])
                    row["1 MB ms"] = statistics.median(r["request_ms"] for r in out["results"])
                rows.append(row)
            finally:
                srv.stop()
    finally:
        lan.close()
    cols = ["discovery s", "link ms", "1 MB ms"]
    print("%-14s" % "pair" + "".join("%14s" % c for c in cols))
    for row in rows:
        cells = []
        for c in cols:
            v = row.get(c)
            cells.append("%14.2f" % v if isinstance(v, (int, float)) else "%14s" % v)
        print("%-14s" % row["pair"] + "".join(cells))


if __name__ == "__main__":
    main()
