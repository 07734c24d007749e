"""Two network namespaces joined by one veth pair that carries only IPv6 link-local addresses:
the smallest home network on which AutoInterface peers can find each other, made and removed by
the test so that no discovery or data packet ever reaches the machine's own interfaces.

Run under `flock /tmp/wrenlet-netns.lock`.
"""
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from netns_site import available  # noqa: E402,F401


def _run(*args):
    subprocess.run(args, check=True, capture_output=True)


class NetnsPair:
    """Namespaces a and b; the veth ends are devices[a] and devices[b], with the link-local
    addresses addresses[a] and addresses[b] (fixed, no duplicate-address wait)."""

    def __init__(self, tag="auto"):
        pid = "%d" % (os.getpid() % 100000)
        self.names = {"a": "wrenlet-%s-a-%s" % (tag, pid), "b": "wrenlet-%s-b-%s" % (tag, pid)}
        self.devices = {"a": "wva" + pid, "b": "wvb" + pid}
        self.addresses = {"a": "fe80::a:1", "b": "fe80::b:1"}
        try:
            for side in "ab":
                _run("ip", "netns", "add", self.names[side])
                self.ns(side, "ip", "link", "set", "lo", "up")
            _run("ip", "link", "add", self.devices["a"], "netns", self.names["a"], "type", "veth",
                 "peer", "name", self.devices["b"], "netns", self.names["b"])
            for side in "ab":
                self.plug(side)
        except Exception:
            self.close()
            raise

    def ns(self, side, *args):
        _run("ip", "netns", "exec", self.names[side], *args)

    def prefix(self, side):
        """The command prefix that runs a program inside the namespace of side."""
        return ["ip", "netns", "exec", self.names[side]]

    def plug(self, side, address=None):
        """Gives side's device its link-local address (or a new one) and brings it up."""
        dev = self.devices[side]
        if address:
            self.ns(side, "ip", "-6", "addr", "flush", "dev", dev)
            self.addresses[side] = address
        # No address made from the hardware address: exactly the one given, usable at once.
        self.ns(side, "ip", "link", "set", dev, "addrgenmode", "none")
        self.ns(side, "ip", "-6", "addr", "add", self.addresses[side] + "/64", "dev", dev, "nodad")
        self.ns(side, "ip", "link", "set", dev, "up")

    def unplug(self, side):
        """Takes side's device down, as a cable pulled out."""
        self.ns(side, "ip", "link", "set", self.devices[side], "down")

    def close(self):
        for side in "ab":
            subprocess.run(["ip", "netns", "del", self.names[side]], capture_output=True)


def auto_config(directory, device, extra=""):
    """A Reticulum config whose only interface is an AutoInterface bound to device."""
    Path(directory).mkdir(parents=True, exist_ok=True)
    (Path(directory) / "config").write_text(
        "[reticulum]\n  enable_transport = False\n  share_instance = No\n  panic_on_interface_error = No\n\n"
        "[logging]\n  loglevel = 2\n\n"
        "[interfaces]\n  [[Default Interface]]\n    type = AutoInterface\n    enabled = yes\n"
        "    devices = %s\n%s" % (device, extra))
    return str(directory)
