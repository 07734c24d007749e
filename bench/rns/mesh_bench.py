"""Link establishment and 100 KB / 1 MB request times over a reference transport node (rnsd) on
loopback, for every pairing of our stack and the reference one.

    .deps/venv/bin/python bench/rns/mesh_bench.py [--build build-rns] [--repeat 5]

Prints one table; each figure is the median over --repeat fresh links.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "interop"))
import mesh  # noqa: E402

SIZES = [("small", 0), ("100 KB", 100_000), ("1 MB", 1_000_000)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build-rns"))
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    os.environ["RNS_PROBE"] = str(Path(args.build) / "tests" / "interop" / "rns_probe")
    tmp = Path(tempfile.mkdtemp(prefix="rns-bench-"))
    port = mesh.free_port()
    mesh.write_transport_config(tmp / "rnsd", port)
    rnsd = subprocess.Popen([str(mesh.VENV_BIN / "rnsd"), "--config", str(tmp / "rnsd")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    servers = []
    counter = [0]

    def config():
        counter[0] += 1
        return str(mesh.write_peer_config(tmp / ("p%d" % counter[0]), port))

    try:
        mesh.wait_port(port)
        tools = {"ours": mesh.probe(), "ref": mesh.ref_peer()}
        dests = {}
        for name, tool in tools.items():
            s = mesh.Peer(tool + ["serve", "--config", config()])
            servers.append(s)
            dests[name] = s.read("ready")["ready"]
        time.sleep(1.5)
        rows = []
        for client in ("ours", "ref"):
            for server in ("ours", "ref"):
                row = {"pair": "%s -> %s" % (client, server)}
                for label, size in SIZES:
                    data = {"method": "GET", "path": "/api/sites", "query": {"size": [str(size)]} if size else {},
                            "body": {}, "gateway_host": ""}
                    out = mesh.run_once(tools[client] + ["request", "--config", config(), "--dest", dests[server],
                                                         "--repeat", str(args.repeat), "--data", json.dumps(data),
                                                         "--request-timeout", "120"], timeout=900)
                    if "error" in out:
                        row[label] = out["error"]
                        continue
                    row[label] = statistics.median(r["request_ms"] for r in out["results"])
                    if size == 0:
                        row["link"] = statistics.median(r["link_ms"] for r in out["results"])
                rows.append(row)
        cols = ["link"] + [label for label, _ in SIZES]
        print("%-14s" % "pair" + "".join("%14s" % (c + " ms") for c in cols))
        for row in rows:
            cells = []
            for c in cols:
                v = row.get(c)
                cells.append("%14.1f" % v if isinstance(v, (int, float)) else "%14s" % v)
            print("%-14s" % row["pair"] + "".join(cells))
    finally:
        for s in servers:
            s.stop()
        rnsd.terminate()
        rnsd.wait()


if __name__ == "__main__":
    main()
