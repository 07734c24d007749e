"""A web site on a documentation address (203.0.113.10) inside a network namespace the test makes.

The program under test fetches it as it would any public site: the address is outside every
blocked network, the certificate chains to a certificate authority made here and handed to the
program through SSL_CERT_FILE, and no packet leaves the machine (the namespace is joined to
this one by a veth pair and nothing else).
"""
import os
import subprocess
import sys
import tempfile

SITE_ADDRESS = "203.0.113.10"
HOST_ADDRESS = "203.0.113.1"
# Addresses routed into the namespace where no host answers: a fetch of one waits for the
# neighbour lookup to fail.
SILENT_ADDRESSES = ["203.0.113.%d" % n for n in range(50, 54)]


def _run(*args):
    subprocess.run(args, check=True, capture_output=True)


class NetnsSite:
    def __init__(self):
        tag = "%d" % (os.getpid() % 100000)
        self.ns = "wrenlet-site-" + tag
        self.host_if = "wrh" + tag
        self.site_if = "wrs" + tag
        self._tmp = tempfile.TemporaryDirectory(prefix="wrenlet-site-")
        self.dir = self._tmp.name
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.proc = None
        try:
            self._make_certificates()
            self._make_namespace()
            self._start_server()
        except Exception:
            self.close()
            raise

    @property
    def base(self):
        return "https://" + SITE_ADDRESS

    def _make_certificates(self):
        d = self.dir
        _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Wrenlet Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-keyout", os.path.join(d, "ca.key"), "-out", self.ca_file)
        _run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + SITE_ADDRESS,
             "-keyout", os.path.join(d, "site.key"), "-out", os.path.join(d, "site.csr"))
        ext = os.path.join(d, "site.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % SITE_ADDRESS)
        _run("openssl", "x509", "-req", "-in", os.path.join(d, "site.csr"), "-CA", self.ca_file,
             "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext,
             "-out", os.path.join(d, "site.pem"))

    def _make_namespace(self):
        _run("ip", "netns", "add", self.ns)
        _run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.site_if)
        _run("ip", "link", "set", self.site_if, "netns", self.ns)
        # Single addresses with a host route each way: a route for the whole range would hide
        # every other address of it from the machine while the test runs.
        _run("ip", "addr", "add", HOST_ADDRESS + "/32", "dev", self.host_if)
        _run("ip", "link", "set", self.host_if, "up")
        for address in [SITE_ADDRESS] + SILENT_ADDRESSES:
            _run("ip", "route", "add", address + "/32", "dev", self.host_if)
        inside = ["ip", "netns", "exec", self.ns]
        _run(*inside, "ip", "addr", "add", SITE_ADDRESS + "/32", "dev", self.site_if)
        _run(*inside, "ip", "link", "set", self.site_if, "up")
        _run(*inside, "ip", "route", "add", HOST_ADDRESS + "/32", "dev", self.site_if)
        _run(*inside, "ip", "link", "set", "lo", "up")

    def _start_server(self):
        script = os.path.join(os.path.dirname(__file__), "site_server.py")
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, script, SITE_ADDRESS, "443",
                                      os.path.join(self.dir, "site.pem"), os.path.join(self.dir, "site.key")],
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the test site did not start")

    def set_status(self, name, status):
        """Makes the page /switch/NAME answer status (200: a page about NAME, holding "lanternNAME")."""
        with open(os.path.join(self.dir, "status-" + name), "w") as f:
            f.write(str(status))

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        subprocess.run(["ip", "link", "del", self.host_if], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)
        self._tmp.cleanup()


def available():
    """Whether this machine lets the test make namespaces (root with iproute2)."""
    return os.geteuid() == 0 and subprocess.run(["ip", "netns", "list"], capture_output=True).returncode == 0
