"""A loopback TCP relay that delays every HDLC frame, standing in for a slower path between a peer
and its transport node. Each frame goes on `delay` seconds after it arrived, in order; a link's
RTT packet is held `rtt_hold` seconds longer, so that the link's responder measures a longer round
trip than the initiator reports, as happens on real networks."""
import queue
import socket
import threading
import time

FLAG, ESC = 0x7E, 0x7D
DATA, LRRTT = 0x00, 0xFE


def unescape(frame):
    out = bytearray()
    it = iter(frame)
    for b in it:
        out.append((next(it, 0) ^ 0x20) if b == ESC else b)
    return bytes(out)


def is_rtt_packet(frame):
    """Whether an HDLC frame's packet is a data packet with the link RTT context."""
    raw = unescape(frame)
    if len(raw) < 19:
        return False
    two_addresses = (raw[0] >> 6) & 1
    context_at = 2 + 16 * (2 if two_addresses else 1)
    return len(raw) > context_at and raw[0] & 0x03 == DATA and raw[context_at] == LRRTT


class _Direction:
    """Frames read from src, written to dst once their time has come."""

    def __init__(self, relay, src, dst):
        self.relay, self.src, self.dst = relay, src, dst
        self.frames = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def read(self):
        buf = bytearray()
        last_release = 0.0
        try:
            while True:
                chunk = self.src.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while True:
                    start = buf.find(FLAG)
                    end = buf.find(FLAG, start + 1) if start >= 0 else -1
                    if end < 0:
                        break
                    frame = bytes(buf[start + 1:end])
                    del buf[:end]  # the closing flag may open the next frame
                    if not frame:
                        continue
                    hold = self.relay.rtt_hold if is_rtt_packet(frame) else 0.0
                    if hold:
                        self.relay.rtt_packets_held += 1
                    last_release = max(time.monotonic() + self.relay.delay + hold, last_release)
                    self.frames.put((last_release, bytes([FLAG]) + frame + bytes([FLAG])))
        except OSError:
            pass
        self.frames.put(None)

    def write(self):
        try:
            while True:
                item = self.frames.get()
                if item is None:
                    break
                release, frame = item
                wait = release - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                self.dst.sendall(frame)
        except OSError:
            pass
        for s in (self.src, self.dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class DelayRelay:
    """Accepts on a free loopback port and relays each connection to target_port."""

    def __init__(self, target_port, delay=0.02, rtt_hold=0.03):
        self.target_port, self.delay, self.rtt_hold = target_port, delay, rtt_hold
        self.rtt_packets_held = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        try:
            while True:
                client, _ = self.listener.accept()
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
                for s in (client, upstream):
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.sockets += [client, upstream]
                _Direction(self, client, upstream)
                _Direction(self, upstream, client)
        except OSError:
            pass

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.listener.close()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
