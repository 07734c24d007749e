"""Network namespaces joined into one small home network that carries only IPv6 link-local
addresses: where AutoInterface peers find each other. The test makes and removes them, so no
discovery or data packet ever reaches the machine's own interfaces.

Two members are joined by one veth pair; more are each joined by a veth pair to a bridge in a
further namespace (the switch). Run under `flock /tmp/wrenlet-netns.lock`.
"""
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from netns_site import available  # noqa: E402,F401


def _run(*args):
    subprocess.run(args, check=True, capture_output=True)


class NetnsLan:
    """Members named by sides (one letter each); member s lives in namespace names[s], reaches
    the network through devices[s] and speaks from addresses[s] (fixed, usable at once)."""

    def __init__(self, sides="ab", tag="auto"):
        pid = "%d" % (os.getpid() % 100000)
        self.sides = sides
        self.names = {s: "wrenlet-%s-%s-%s" % (tag, s, pid) for s in sides}
        self.devices = {s: "wv%s%s" % (s, pid) for s in sides}
        self.addresses = {s: "fe80::%x:1" % (10 + i) for i, s in enumerate(sides)}
        self.switch = "wrenlet-%s-switch-%s" % (tag, pid) if len(sides) > 2 else None
        try:
            for s in sides:
                _run("ip", "netns", "add", self.names[s])
                self.ns(s, "ip", "link", "set", "lo", "up")
            if self.switch:
                self._make_switch(pid)
            else:
                a, b = sides
                _run("ip", "link", "add", self.devices[a], "netns", self.names[a], "type", "veth",
                     "peer", "name", self.devices[b], "netns", self.names[b])
            for s in sides:
                self.plug(s)
        except Exception:
            self.close()
            raise

    def _make_switch(self, pid):
        _run("ip", "netns", "add", self.switch)
        sw = ["ip", "netns", "exec", self.switch]
        _run(*sw, "ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        _run(*sw, "ip", "link", "set", "br0", "addrgenmode", "none")
        _run(*sw, "ip", "link", "set", "br0", "up")
        for s in self.sides:
            port = "wp%s%s" % (s, pid)
            _run("ip", "link", "add", self.devices[s], "netns", self.names[s], "type", "veth",
                 "peer", "name", port, "netns", self.switch)
            _run(*sw, "ip", "link", "set", port, "addrgenmode", "none")
            _run(*sw, "ip", "link", "set", port, "master", "br0")
            _run(*sw, "ip", "link", "set", port, "up")

    def ns(self, side, *args):
        _run("ip", "netns", "exec", self.names[side], *args)

    def prefix(self, side):
        """The command prefix that runs a program inside side's namespace."""
        return ["ip", "netns", "exec", self.names[side]]

    def plug(self, side, address=None):
        """Gives side's device its link-local address (or a new one) and brings it up."""
        dev = self.devices[side]
        if address:
            self.ns(side, "ip", "-6", "addr", "flush", "dev", dev)
            self.addresses[side] = address
        # Exactly the address given, none made from the hardware address, and no wait for
        # duplicate address detection.
        self.ns(side, "ip", "link", "set", dev, "addrgenmode", "none")
        self.ns(side, "ip", "-6", "addr", "replace", self.addresses[side] + "/64", "dev", dev, "nodad")
        self.ns(side, "ip", "link", "set", dev, "up")

    def unplug(self, side):
        """Takes side's device down, as if its cable were pulled."""
        self.ns(side, "ip", "link", "set", self.devices[side], "down")

    def close(self):
        """Removes the namespaces (their veth ends and bridge go with them); raises when one stays."""
        names = list(self.names.values()) + ([self.switch] if self.switch else [])
        for _ in range(5):
            left = [n for n in names if n in _namespaces()]
            for name in left:
                subprocess.run(["ip", "netns", "del", name], capture_output=True)
            if not left:
                return
            time.sleep(0.2)
        left = [n for n in names if n in _namespaces()]
        if left:
            raise RuntimeError("could not remove network namespaces %s" % left)


def _namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def auto_config(directory, device, extra=""):
    """A Reticulum config whose only interface is an AutoInterface bound to device."""
    Path(directory).mkdir(parents=True, exist_ok=True)
    (Path(directory) / "config").write_text(
        "[reticulum]\n  enable_transport = False\n  share_instance = No\n  panic_on_interface_error = No\n\n"
        "[logging]\n  loglevel = 2\n\n"
        "[interfaces]\n  [[Default Interface]]\n    type = AutoInterface\n    enabled = yes\n"
        "    devices = %s\n%s" % (device, extra))
    return str(directory)
