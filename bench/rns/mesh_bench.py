"""Link establishment and 100 KB / 1 MB request times over a reference transport node (rnsd), for
every pairing of our stack and the reference one, on loopback and through a slow link.

    .deps/venv/bin/python bench/rns/mesh_bench.py [--build build] [--repeat 5] [--net loopback,netem]

The sized answers are site lists (the JSON of GET /api/sites, see site_list.py); --body noise
serves printable noise instead. "netem" runs the transport node and the servers in one network
namespace and the requesters in another, joined by a veth pair: a slow link of --netem-rate each
way (tc tbf on both ends) and --netem-delay each way (a relay in front of the transport node, as
this kernel lacks the netem discipline). The script makes both namespaces and removes them. Run
it under `flock /tmp/wrenlet-netns.lock` when it uses netem.

Prints one table per network; each figure is the median over --repeat fresh links, and the last
column gives ours -> ours over ref -> ref for each size.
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
sys.path.insert(0, str(Path(__file__).resolve().parent))
import mesh  # noqa: E402
import site_list  # noqa: E402

SIZES = [("small", 0), ("100 KB", 100_000), ("1 MB", 1_000_000)]
NODE_ADDRESS, CLIENT_ADDRESS = "198.51.100.1", "198.51.100.2"


def _run(*args):
    subprocess.run(args, check=True, capture_output=True)


class SlowLink:
    """Two namespaces joined by a veth pair. Both ends are held to the rate by tc's tbf; the delay
    each way is added by a relay in the node's namespace in front of the transport node (this
    kernel has no netem)."""

    def __init__(self, rate, delay):
        tag = "%d" % (os.getpid() % 100000)
        self.node_ns, self.client_ns = "wrl-mb-node-" + tag, "wrl-mb-cli-" + tag
        self.delay = delay
        self.relay = None
        node_if, client_if = "wrmn" + tag, "wrmc" + tag
        try:
            _run("ip", "netns", "add", self.node_ns)
            _run("ip", "netns", "add", self.client_ns)
            _run("ip", "-n", self.node_ns, "link", "add", "name", node_if, "type", "veth",
                 "peer", "name", client_if, "netns", self.client_ns)
            for ns, ifname, addr in ((self.node_ns, node_if, NODE_ADDRESS), (self.client_ns, client_if, CLIENT_ADDRESS)):
                _run("ip", "-n", ns, "link", "set", "lo", "up")
                _run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", ifname)
                _run("ip", "-n", ns, "link", "set", ifname, "up")
                _run("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", ifname, "root", "tbf",
                     "rate", rate, "burst", "4kb", "latency", "2s")
        except Exception:
            self.close()
            raise

    def start_relay(self, listen_port, target_port):
        seconds = float(self.delay[:-2]) / 1000 if self.delay.endswith("ms") else float(self.delay.rstrip("s"))
        self.relay = subprocess.Popen(["ip", "netns", "exec", self.node_ns, sys.executable,
                                       str(Path(__file__).resolve().parent / "delay_relay.py"), NODE_ADDRESS,
                                       str(listen_port), "127.0.0.1", str(target_port), str(seconds)],
                                      stdout=subprocess.PIPE, text=True)
        if self.relay.stdout.readline().strip() != "ready":
            raise RuntimeError("the delay relay did not start")

    def close(self):
        if self.relay and self.relay.poll() is None:
            self.relay.terminate()
            self.relay.wait(5)
        for ns in (self.client_ns, self.node_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def wait_port(prefix, host, port, timeout=20):
    code = ("import socket,sys,time\nend=time.time()+%d\nwhile time.time()<end:\n try:\n"
            "  socket.create_connection((%r,%d),0.5).close(); sys.exit(0)\n except OSError: time.sleep(0.1)\n"
            "sys.exit(1)\n" % (timeout, host, port))
    if subprocess.run(prefix + [sys.executable, "-c", code]).returncode != 0:
        raise RuntimeError("transport node did not come up on %s:%d" % (host, port))


def measure(net, args, body_dir, tmp):
    slow = SlowLink(args.netem_rate, args.netem_delay) if net == "netem" else None
    try:
        return measure_on(slow, net, args, body_dir, tmp)
    finally:
        if slow:
            slow.close()


def measure_on(slow, net, args, body_dir, tmp):
    node_prefix = ["ip", "netns", "exec", slow.node_ns] if slow else []
    client_prefix = ["ip", "netns", "exec", slow.client_ns] if slow else []
    port = mesh.free_port()
    tmp = tmp / net
    # The node listens on loopback in its namespace, where the servers reach it directly; the
    # requesters come in through the slow link and the relay.
    mesh.write_transport_config(tmp / "rnsd", port)
    rnsd = subprocess.Popen(node_prefix + [str(mesh.VENV_BIN / "rnsd"), "--config", str(tmp / "rnsd")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    servers = []
    counter = [0]

    def config(client=False):
        counter[0] += 1
        if client and slow:
            return str(mesh.write_peer_config(tmp / ("p%d" % counter[0]), port + 1, host=NODE_ADDRESS))
        return str(mesh.write_peer_config(tmp / ("p%d" % counter[0]), port))

    rows = []
    try:
        wait_port(node_prefix, "127.0.0.1", port)
        if slow:
            slow.start_relay(port + 1, port)
        tools = {"ours": mesh.probe(), "ref": mesh.ref_peer()}
        extra = {"ours": args.ours_args.split(), "ref": []}
        dests = {}
        for name, tool in tools.items():
            s = mesh.Peer(node_prefix + tool + ["serve", "--config", config()] + extra[name] +
                          (["--body-dir", str(body_dir)] if body_dir else []))
            servers.append(s)
            dests[name] = s.read("ready")["ready"]
        time.sleep(1.5)
        for client in ("ours", "ref"):
            for server in ("ours", "ref"):
                pair = "%s -> %s" % (client, server)
                if args.pairs and pair not in args.pairs:
                    continue
                row = {"pair": pair}
                for label, size in SIZES:
                    data = {"method": "GET", "path": "/api/sites", "query": {"size": [str(size)]} if size else {},
                            "body": {}, "gateway_host": ""}
                    out = mesh.run_once(client_prefix + tools[client] +
                                        ["request"] + extra[client] + ["--config", config(client=True), "--dest", dests[server],
                                         "--repeat", str(args.repeat), "--data", json.dumps(data),
                                         "--request-timeout", "120"], timeout=900)
                    if "error" in out:
                        row[label] = out["error"]
                        continue
                    if size and any(r.get("body_size") != size_of(body_dir, size) for r in out["results"]):
                        row[label] = "wrong body"
                        continue
                    row[label] = statistics.median(r["request_ms"] for r in out["results"])
                    if size == 0:
                        row["link"] = statistics.median(r["link_ms"] for r in out["results"])
                rows.append(row)
    finally:
        for s in servers:
            s.stop()
        rnsd.terminate()
        rnsd.wait()
    return rows


def size_of(body_dir, size):
    if body_dir:
        p = Path(body_dir) / ("sites-%d.json" % size)
        if p.exists():
            return p.stat().st_size
    return size


def show(net, rows, args):
    title = "loopback" if net == "loopback" else "slow link %s, %s each way" % (args.netem_rate, args.netem_delay)
    print("\n%s (%s bodies, median of %d)" % (title, args.body, args.repeat))
    cols = ["link"] + [label for label, _ in SIZES]
    print("%-14s" % "pair" + "".join("%14s" % (c + " ms") for c in cols))
    for row in rows:
        cells = []
        for c in cols:
            v = row.get(c)
            cells.append("%14.1f" % v if isinstance(v, (int, float)) else "%14s" % v)
        print("%-14s" % row["pair"] + "".join(cells))
    by = {r["pair"]: r for r in rows}
    if "ours -> ours" in by and "ref -> ref" in by:
        cells = []
        for c in cols:
            a, b = by["ours -> ours"].get(c), by["ref -> ref"].get(c)
            ok = isinstance(a, (int, float)) and isinstance(b, (int, float)) and b > 0
            cells.append("%13.2fx" % (a / b) if ok else "%14s" % "-")
        print("%-14s" % "ours/ref" + "".join(cells))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--net", default="loopback,netem", help="comma-separated: loopback, netem")
    p.add_argument("--body", choices=["sites", "noise"], default="sites")
    p.add_argument("--netem-rate", default="1mbit")
    p.add_argument("--netem-delay", default="25ms", help="added each way (the round trip gets twice this)")
    p.add_argument("--ours-args", default="", help='options for our peers, e.g. "--compress-level 1"')
    p.add_argument("--pairs", help='comma-separated subset, e.g. "ours -> ours,ref -> ref"')
    args = p.parse_args()
    args.pairs = [s.strip() for s in args.pairs.split(",")] if args.pairs else None
    os.environ["RNS_PROBE"] = str(Path(args.build) / "tests" / "interop" / "rns_probe")
    tmp = Path(tempfile.mkdtemp(prefix="rns-bench-"))
    body_dir = None
    if args.body == "sites":
        body_dir = tmp / "bodies"
        body_dir.mkdir()
        for _, size in SIZES:
            if size:
                (body_dir / ("sites-%d.json" % size)).write_text(site_list.site_list(size), encoding="ascii")
    for net in [n.strip() for n in args.net.split(",") if n.strip()]:
        show(net, measure(net, args, body_dir, tmp), args)


if __name__ == "__main__":
    main()
