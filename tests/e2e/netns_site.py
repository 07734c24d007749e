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


def make_certificates(directory, addresses):
    """Writes a certificate authority (ca.pem) to directory, and a certificate for the IP addresses
    it signed (site.pem, key site.key)."""
    d = directory
    ca_file = os.path.join(d, "ca.pem")
    _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Wrenlet Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-keyout", os.path.join(d, "ca.key"), "-out", ca_file)
    _run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + addresses[0],
         "-keyout", os.path.join(d, "site.key"), "-out", os.path.join(d, "site.csr"))
    ext = os.path.join(d, "site.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                % ",".join("IP:" + a for a in addresses))
    _run("openssl", "x509", "-req", "-in", os.path.join(d, "site.csr"), "-CA", ca_file,
         "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext,
         "-out", os.path.join(d, "site.pem"))


def make_namespace(ns, host_if, site_if, site_addresses, silent_addresses=()):
    """Makes the network namespace ns, joined to this machine by the veth pair host_if (here, holding
    HOST_ADDRESS) and site_if (there, holding site_addresses) and nothing else. silent_addresses are
    routed into the namespace too, where nothing answers them."""
    _run("ip", "netns", "add", ns)
    _run("ip", "link", "add", host_if, "type", "veth", "peer", "name", site_if)
    _run("ip", "link", "set", site_if, "netns", ns)
    # Single addresses with a host route each way: a route for the whole range would hide
    # every other address of it from the machine while the namespace lives.
    _run("ip", "addr", "add", HOST_ADDRESS + "/32", "dev", host_if)
    _run("ip", "link", "set", host_if, "up")
    for address in list(site_addresses) + list(silent_addresses):
        _run("ip", "route", "add", address + "/32", "dev", host_if)
    inside = ["ip", "netns", "exec", ns]
    for address in site_addresses:
        _run(*inside, "ip", "addr", "add", address + "/32", "dev", site_if)
    _run(*inside, "ip", "link", "set", site_if, "up")
    _run(*inside, "ip", "route", "add", HOST_ADDRESS + "/32", "dev", site_if)
    _run(*inside, "ip", "link", "set", "lo", "up")


def remove_namespace(ns, host_if):
    """Removes what make_namespace made (the pair goes with its end here); quiet about what is gone."""
    subprocess.run(["ip", "link", "del", host_if], capture_output=True)
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)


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
        make_certificates(self.dir, [SITE_ADDRESS])

    def _make_namespace(self):
        make_namespace(self.ns, self.host_if, self.site_if, [SITE_ADDRESS], SILENT_ADDRESSES)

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
        remove_namespace(self.ns, self.host_if)
        self._tmp.cleanup()


def available():
    """Whether this machine lets the test make namespaces (root with iproute2)."""
    return os.geteuid() == 0 and subprocess.run(["ip", "netns", "list"], capture_output=True).returncode == 0
