"""Forged AutoInterface peers: from many link-local addresses of one device, each sends the group's
discovery token to the multicast group, once a second, spread evenly over the second. The tokens
are valid (anyone can compute one for any address), but nothing else ever comes from these
addresses. Runs inside a test's network namespace, until it is stopped.

Usage: token_flood.py <device> <count>. Prints "flooding" once every socket is ready.
"""
import hashlib
import socket
import subprocess
import sys
import time

GROUP_ID = b"reticulum"
DISCOVERY_PORT = 29716


def multicast_address(group_id):
    """The group's link-scope discovery address, as every AutoInterface derives it."""
    g = hashlib.sha256(group_id).digest()
    return "ff12:0:" + ":".join("%02x" % (g[i] << 8 | g[i + 1]) for i in range(2, 14, 2))


def main():
    device, count = sys.argv[1], int(sys.argv[2])
    index = socket.if_nametoindex(device)
    group = multicast_address(GROUP_ID)
    senders = []
    for n in range(count):
        address = socket.inet_ntop(socket.AF_INET6, socket.inet_pton(socket.AF_INET6, "fe80::f1:%x" % (n + 1)))
        subprocess.run(["ip", "-6", "addr", "add", address + "/64", "dev", device, "nodad"], check=True)
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
        s.bind((address, 0, 0, index))
        senders.append((s, hashlib.sha256(GROUP_ID + address.encode()).digest()))
    print("flooding", flush=True)
    step = 1.0 / count
    next_send = time.monotonic()
    while True:
        for s, token in senders:
            s.sendto(token, (group, DISCOVERY_PORT, 0, index))
            next_send += step
            time.sleep(max(0.0, next_send - time.monotonic()))


if __name__ == "__main__":
    main()
