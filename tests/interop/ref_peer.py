"""A peer built on the reference Reticulum stack, driven by the interoperability tests.

serve:    announces wrenlet.server and answers "/wrenlet" requests (small, sized, never, or with a
          given status and body, reporting each request's data); a sized answer is the file
          sites-<size>.json of --body-dir when there is one; the line "body <file>" on standard
          input makes that file's text the body of later answers; with --reuse-compression a
          segment compressed before is not compressed again
          (answers carry the requester's identity hash when it identified its link); with
          --answer-keepalives-at-once every keep-alive request is answered, as earlier releases
          did, and the line "keepalives" on standard input reports the count answered per link
request:  finds a path, recalls the identity, opens a link, identifies with --identity when given
          and sends one request; --repeat times, each on a link of its own, and with
          --fresh-identities each link identifies as an identity made for it
hold:     opens --links links and keeps them idle for --seconds, with the keep-alive settings
          given, watching each link's status and the gaps between packets it receives
bomb:     opens a link, sends requests whose data is an array of empty strings as bz2-compressed
          resources (each claiming a given data size), then one ordinary request on the same link
identity: writes or reads an identity file
Every result is one JSON line on standard output.
"""
import argparse
import json
import os
import random
import struct
import sys
import time

import RNS


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def filler(n, seed=7):
    rng = random.Random(seed)
    return "".join(chr(33 + rng.randrange(90)) for _ in range(n))


def start(config):
    return RNS.Reticulum(configdir=config, loglevel=int(os.environ.get("REF_LOGLEVEL", RNS.LOG_ERROR)))


def wait_auto_peers(timeout=10):
    """Waits until every AutoInterface has a peer. Its first peering period drops what it hears,
    and peers announce themselves only every 1.6 s, so a path request sent right after start-up
    often goes out to nobody."""
    from RNS.Interfaces.AutoInterface import AutoInterface
    autos = [i for i in RNS.Transport.interfaces if isinstance(i, AutoInterface)]
    end = time.time() + timeout
    while any(i.peer_count == 0 for i in autos) and time.time() < end:
        time.sleep(0.02)


def reuse_compression():
    """Makes the stack compress each distinct segment of a resource once. A crafted list repeats
    one segment dozens of times, and bz2 takes half a second for each on a busy machine, which
    would outlast the requester's wait; what goes on the wire is the same."""
    import bz2
    import hashlib
    import types
    done = {}

    def compress(data, *rest):
        key = hashlib.sha256(data).digest()
        if key not in done:
            done[key] = bz2.compress(data, *rest)
        return done[key]
    shim = types.ModuleType("bz2")
    shim.__dict__.update(bz2.__dict__)
    shim.compress = compress
    sys.modules["RNS.Resource"].bz2 = shim


def answer_keepalives_at_once():
    """Makes responders answer every keep-alive request, whatever their own interval: this
    release answers only once its own interval has passed since it last sent anything."""
    answered = {}
    receive = RNS.Link.receive

    def eager(self, packet):
        if not self.initiator and packet.context == RNS.Packet.KEEPALIVE and packet.data == bytes([0xFF]):
            self.last_outbound = 0
            answered[self.link_id.hex()] = answered.get(self.link_id.hex(), 0) + 1
        receive(self, packet)
    RNS.Link.receive = eager
    return answered


def serve(args):
    start(args.config)
    answered = answer_keepalives_at_once() if args.answer_keepalives_at_once else {}
    if args.reuse_compression:
        reuse_compression()
    identity = RNS.Identity.from_file(args.identity) if args.identity else RNS.Identity()
    dest = RNS.Destination(identity, RNS.Destination.IN, RNS.Destination.SINGLE, "wrenlet", "server")
    answer = {"body": args.body}

    def handler(path, data, request_id, link_id, remote_identity, requested_at):
        requester = remote_identity.hash.hex() if remote_identity else None
        if args.silent:
            return None
        if args.status is not None:
            # Stands in for a site-list server: the given status and body, whatever was asked.
            emit({"request": data, "requester": requester})
            return {"status": args.status, "content_type": "application/json",
                    "headers": {"Access-Control-Allow-Origin": "*"}, "body": answer["body"]}
        size = 0
        if isinstance(data, dict) and "size" in data.get("query", {}):
            size = int(data["query"]["size"][0])
        content_type = "text/plain"
        if not size:
            body = "small answer to " + str(data.get("path") if isinstance(data, dict) else None)
        elif args.body_dir and os.path.exists(os.path.join(args.body_dir, "sites-%d.json" % size)):
            # A site list of that size, as a sharing instance would answer.
            with open(os.path.join(args.body_dir, "sites-%d.json" % size), encoding="ascii") as f:
                body = f.read()
            content_type = "application/json"
        else:
            body = filler(size)
        return {"status": 200, "content_type": content_type, "headers": {}, "body": body, "echo": data,
                "requester": requester}

    dest.register_request_handler("/wrenlet", response_generator=handler, allow=RNS.Destination.ALLOW_ALL)
    time.sleep(0.5)
    if args.announce:
        dest.announce()
    emit({"ready": dest.hash.hex(), "identity": identity.hash.hex()})
    for line in sys.stdin:
        if line.startswith("body "):
            with open(line[5:].strip(), encoding="utf-8") as f:
                answer["body"] = f.read()
            emit({"body": len(answer["body"])})
        elif line.strip() == "keepalives":
            emit({"keepalives": answered})
        elif line.strip() == "announce":
            dest.announce()
            emit({"announced": True})
        elif line.strip() == "peers":
            from RNS.Interfaces.AutoInterface import AutoInterface
            emit({"peers": [sorted(i.peers) for i in RNS.Transport.interfaces if isinstance(i, AutoInterface)]})


def request(args):
    start(args.config)
    time.sleep(0.5)
    wait_auto_peers()
    dest_hash = bytes.fromhex(args.dest)
    t0 = time.time()
    if args.wait_announce:
        emit({"waiting": True})
    if not RNS.Transport.has_path(dest_hash) and not args.wait_announce:
        RNS.Transport.request_path(dest_hash)
    while not RNS.Transport.has_path(dest_hash) and time.time() - t0 < args.path_timeout:
        time.sleep(0.02)
    if not RNS.Transport.has_path(dest_hash):
        emit({"error": "Could not find path to " + args.dest})
        return
    path_ms = (time.time() - t0) * 1000
    identity = RNS.Identity.recall(dest_hash)
    if identity is None:
        emit({"error": "Could not recall identity for " + args.dest})
        return
    dest = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "wrenlet", "server")
    results = []
    for _ in range(args.repeat):
        t1 = time.time()
        link = RNS.Link(dest)
        while link.status in (RNS.Link.PENDING, RNS.Link.HANDSHAKE) and time.time() - t1 < args.link_timeout:
            time.sleep(0.005)
        if link.status != RNS.Link.ACTIVE:
            emit({"error": "Could not establish link to " + args.dest})
            return
        link_ms = (time.time() - t1) * 1000
        identified = None
        if args.fresh_identities:
            identified = RNS.Identity()
        elif args.identity:
            identified = RNS.Identity.from_file(args.identity)
        if identified:
            link.identify(identified)
        data = json.loads(args.data)
        t2 = time.time()
        receipt = link.request("/wrenlet", data=data, timeout=args.request_timeout)
        while receipt and receipt.status not in (RNS.RequestReceipt.READY, RNS.RequestReceipt.FAILED) \
                and time.time() - t2 < args.request_timeout + 0.5:
            time.sleep(0.005)
        request_ms = (time.time() - t2) * 1000
        if not receipt or receipt.status != RNS.RequestReceipt.READY:
            link.teardown()
            emit({"error": "Request failed or timed out"})
            return
        response = receipt.response
        item = {"path_ms": path_ms, "link_ms": link_ms, "request_ms": request_ms, "mtu": link.mtu}
        if identified:
            item["identity"] = identified.hash.hex()
        if isinstance(response, dict) and isinstance(response.get("body"), str):
            item["body_size"] = len(response["body"])
            if len(response["body"]) > 20000:
                response = dict(response, body="<%d bytes>" % len(response["body"]))
        item["response"] = response
        results.append(item)
        link.teardown()
    emit({"results": results})


def hold(args):
    """Idle links under short keep-alive settings: per link, the statuses seen, the longest gap
    between received packets, and whether a request still gets its answer at the end."""
    RNS.Link.KEEPALIVE_MIN = args.keepalive_min
    RNS.Link.KEEPALIVE_MAX = args.keepalive_max
    RNS.Link.STALE_GRACE = args.stale_grace
    # The watchdog sleeps up to this long, the first time while the link is still pending: at the
    # usual 5 s the first keep-alive would come late.
    RNS.Link.WATCHDOG_MAX_SLEEP = args.keepalive_min
    start(args.config)
    time.sleep(0.5)
    links = []
    for _ in range(args.links):
        link = open_link(args)
        if link is None:
            return
        links.append(link)
    started = time.time()
    seen = [{"statuses": set(), "last_inbound": max(link.last_inbound, started), "gaps": []} for link in links]
    t0 = time.time()
    while time.time() - t0 < args.seconds:
        for link, s in zip(links, seen):
            s["statuses"].add(link.status)
            if link.last_inbound > s["last_inbound"]:
                s["gaps"].append(link.last_inbound - s["last_inbound"])
                s["last_inbound"] = link.last_inbound
        time.sleep(0.02)
    for s in seen:
        s["gaps"].append(time.time() - s["last_inbound"])  # the silence at the end counts too
    report = []
    for link, s in zip(links, seen):
        receipt = link.request("/wrenlet", data=json.loads(args.data), timeout=args.request_timeout)
        while receipt and receipt.status not in (RNS.RequestReceipt.READY, RNS.RequestReceipt.FAILED):
            time.sleep(0.01)
        names = {RNS.Link.ACTIVE: "active", RNS.Link.STALE: "stale", RNS.Link.CLOSED: "closed"}
        report.append({"link_id": link.link_id.hex(), "rtt": link.rtt, "keepalive": link.keepalive,
                       "statuses": sorted(names.get(x, str(x)) for x in s["statuses"]),
                       "inbound": len(s["gaps"]) - 1, "max_gap": max(s["gaps"]),
                       "answered": bool(receipt and receipt.status == RNS.RequestReceipt.READY)})
        link.teardown()
    emit({"links": report})


def open_link(args):
    """Path, identity and an active link to args.dest, or an error emitted and None."""
    dest_hash = bytes.fromhex(args.dest)
    if not RNS.Transport.has_path(dest_hash):
        RNS.Transport.request_path(dest_hash)
    t0 = time.time()
    while not RNS.Transport.has_path(dest_hash) and time.time() - t0 < args.path_timeout:
        time.sleep(0.02)
    identity = RNS.Identity.recall(dest_hash)
    if identity is None:
        emit({"error": "Could not recall identity for " + args.dest})
        return None
    dest = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "wrenlet", "server")
    link = RNS.Link(dest)
    t1 = time.time()
    while link.status in (RNS.Link.PENDING, RNS.Link.HANDSHAKE) and time.time() - t1 < args.link_timeout:
        time.sleep(0.005)
    if link.status != RNS.Link.ACTIVE:
        emit({"error": "Could not establish link to " + args.dest})
        return None
    return link


def bomb(args):
    """A hostile peer: the request [time, path hash, [""] * count] packed by hand, sent as one
    resource (no segments, so it is a few kilobytes on the wire after bz2). Each entry of
    --claims is the data size its advertisement states: "honest", or a number of bytes."""
    start(args.config)
    time.sleep(0.5)
    link = open_link(args)
    if link is None:
        return
    count = args.bomb
    data = b"\xdd" + count.to_bytes(4, "big") + b"\xa0" * count
    path_hash = RNS.Identity.truncated_hash(b"/wrenlet")
    RNS.Resource.MAX_EFFICIENT_SIZE = RNS.Resource.AUTO_COMPRESS_MAX_SIZE
    outcomes = []
    for claim in args.claims.split(","):
        packed = b"\x93\xcb" + struct.pack(">d", time.time()) + b"\xc4\x10" + path_hash + data
        resource = RNS.Resource(packed, link, request_id=RNS.Identity.truncated_hash(packed), is_response=False,
                                advertise=False, timeout=args.request_timeout)
        if claim != "honest":
            resource.total_size = int(claim)
        t0 = time.time()
        resource.advertise()
        while resource.status < RNS.Resource.COMPLETE and time.time() - t0 < args.request_timeout:
            time.sleep(0.02)
        outcomes.append({"claim": claim, "status": resource.status, "transfer_size": resource.size,
                         "seconds": time.time() - t0})
    t2 = time.time()
    receipt = link.request("/wrenlet", data=json.loads(args.data), timeout=args.request_timeout)
    while receipt and receipt.status not in (RNS.RequestReceipt.READY, RNS.RequestReceipt.FAILED) \
            and time.time() - t2 < args.request_timeout + 0.5:
        time.sleep(0.005)
    response = receipt.response if receipt and receipt.status == RNS.RequestReceipt.READY else None
    link.teardown()
    emit({"bombs": outcomes, "response": response})


def identity(args):
    if args.write:
        ident = RNS.Identity()
        ident.to_file(args.write)
    else:
        ident = RNS.Identity.from_file(args.read)
    emit({"identity_hash": ident.hash.hex(), "public_key": ident.get_public_key().hex(),
          "destination_hash": RNS.Destination.hash(ident, "wrenlet", "server").hex()})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--config")
    p.add_argument("--identity")
    p.add_argument("--dest")
    p.add_argument("--data", default="null")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--status", type=int)
    p.add_argument("--body", default="")
    p.add_argument("--body-dir")
    p.add_argument("--reuse-compression", action="store_true")
    p.add_argument("--wait-announce", action="store_true")
    p.add_argument("--announce", type=int, default=1)
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--fresh-identities", action="store_true")
    p.add_argument("--path-timeout", type=float, default=15)
    p.add_argument("--link-timeout", type=float, default=15)
    p.add_argument("--request-timeout", type=float, default=30)
    p.add_argument("--bomb", type=int, default=60_000_000)
    p.add_argument("--claims", default="honest")
    p.add_argument("--write")
    p.add_argument("--read")
    p.add_argument("--answer-keepalives-at-once", action="store_true")
    p.add_argument("--links", type=int, default=1)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--keepalive-min", type=float, default=5)
    p.add_argument("--keepalive-max", type=float, default=360)
    p.add_argument("--stale-grace", type=float, default=5)
    args = p.parse_args()
    {"serve": serve, "request": request, "bomb": bomb, "identity": identity, "hold": hold}[args.mode](args)


if __name__ == "__main__":
    main()
