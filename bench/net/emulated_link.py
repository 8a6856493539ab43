"""An emulated link to a service in a network namespace of our own, and a certificate authority
made for one run. Used by link_bench; needs root (ip netns, taps, bridges).

The service's namespace has a veth whose other end sits on a bridge of its own (the "link
bridge") with tap A; tap B sits on the bridge that carries this side's address (the "near
bridge"). `vde_switch --hub` holds tap A, and wirefilter joins that switch to tap B, delaying and
limiting each direction: every packet between this side and the service crosses it.
Everything made is remembered and undone in reverse order by `close()`, also after a failure
halfway through. Programs start from argument vectors, each awaited with a time limit.
"""
import json
import os
import socket
import subprocess
import time
from pathlib import Path

COMMAND_SECONDS = 20


def run(*argv):
    subprocess.run(argv, check=True, timeout=COMMAND_SECONDS, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def quietly(*argv):
    """For undoing: a step that fails (already gone) does not stop the others."""
    subprocess.run(argv, check=False, timeout=COMMAND_SECONDS, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_child(child):
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait(timeout=5)


def free_prefix():
    """A 10.a.b prefix (a /24) that no address or route of this namespace uses."""
    taken = used_prefixes()
    seed = os.getpid()
    return next(p for p in (f"10.{200 + (seed + i) % 50}.{(seed // 50 + i) % 250}"
                            for i in range(500)) if p not in taken)


def used_prefixes():
    """The 10.a.b prefixes of every address and route this namespace has."""
    found = subprocess.run(["ip", "-j", "addr"], check=True, timeout=COMMAND_SECONDS,
                           capture_output=True, text=True)
    prefixes = set()
    for interface in json.loads(found.stdout):
        for address in interface.get("addr_info", []):
            prefixes.add(".".join(address.get("local", "").split(".")[:3]))
    routes = subprocess.run(["ip", "-j", "route"], check=True, timeout=COMMAND_SECONDS,
                            capture_output=True, text=True)
    for route in json.loads(routes.stdout):
        prefixes.add(".".join(route.get("dst", "").split("/")[0].split(".")[:3]))
    return prefixes


class EmulatedLink:
    """The service's namespace behind a link of `rtt_ms` round trip, `up`/`down` bits per
    second. `near` is this side's address, `far` the service's."""

    def __init__(self, tag, folder, prefix, rtt_ms, up_bits, down_bits):
        self.tag, self.folder = tag, Path(folder)
        self.near, self.far = f"{prefix}.1", f"{prefix}.2"
        self.namespace = f"{tag}-svc"
        self.undo, self.children = [], []
        try:
            self._build(rtt_ms, up_bits, down_bits)
        except BaseException:
            self.close()
            raise

    def _build(self, rtt_ms, up_bits, down_bits):
        tag = self.tag
        veth, peer = f"{tag}-v0", f"{tag}-v1"
        link_bridge, near_bridge, tap_a, tap_b = (f"{tag}-bl", f"{tag}-bn", f"{tag}-ta",
                                                  f"{tag}-tb")

        run("ip", "netns", "add", self.namespace)
        self.undo.append(("ip", "netns", "del", self.namespace))
        run("ip", "link", "add", veth, "type", "veth", "peer", "name", peer)
        self.undo.append(("ip", "link", "del", veth))
        run("ip", "link", "set", peer, "netns", self.namespace)
        inside = ("ip", "-n", self.namespace)
        run(*inside, "addr", "add", f"{self.far}/24", "dev", peer)
        run(*inside, "link", "set", peer, "up")
        run(*inside, "link", "set", "lo", "up")
        for bridge in (link_bridge, near_bridge):
            run("ip", "link", "add", bridge, "type", "bridge")
            self.undo.append(("ip", "link", "del", bridge))
        for tap in (tap_a, tap_b):
            run("ip", "tuntap", "add", tap, "mode", "tap")
            self.undo.append(("ip", "tuntap", "del", tap, "mode", "tap"))
        run("ip", "link", "set", veth, "master", link_bridge)
        run("ip", "link", "set", tap_a, "master", link_bridge)
        run("ip", "link", "set", tap_b, "master", near_bridge)
        run("ip", "addr", "add", f"{self.near}/24", "dev", near_bridge)
        for device in (veth, link_bridge, tap_a, near_bridge, tap_b):
            run("ip", "link", "set", device, "up")

        switch = self.folder / f"{tag}-switch"
        # Both read commands from standard input and quit at its end: a pipe kept open and never
        # written holds them up until close().
        self.start("vde_switch", ["vde_switch", "--hub", "--tap", tap_a, "--sock", str(switch)])
        for _ in range(100):
            if (switch / "ctl").exists():
                break
            time.sleep(0.05)
        one_way = f"{rtt_ms / 2:g}"
        self.start("wirefilter", ["wirefilter", "-v", f"{switch}:tap://{tap_b}", "-d", one_way,
                                  "-b", f"RL{up_bits // 8}", "-b", f"LR{down_bits // 8}"])
        self.wait_until_through()

    def start(self, name, argv, namespace=False, **options):
        """A long-running program (in the service's namespace when asked), stopped by close()."""
        if namespace:
            argv = ["ip", "netns", "exec", self.namespace, *argv]
        log = open(self.folder / f"{self.tag}-{name}.log", "wb")
        options.setdefault("stdin", subprocess.PIPE)
        options.setdefault("stdout", log)
        child = subprocess.Popen(argv, stderr=log, start_new_session=True, **options)
        log.close()
        self.children.append(child)
        return child

    def wait_until_through(self):
        """Until the service's address answers ARP across the link (the taps come up a moment
        after the programs holding them)."""
        for _ in range(100):
            for child in self.children:
                if child.poll() is not None:
                    raise RuntimeError(f"{child.args[0]} ended at start; see {self.folder}")
            probe = subprocess.run(["ip", "neigh", "show", self.far], capture_output=True,
                                   text=True, timeout=COMMAND_SECONDS, check=False)
            if "lladdr" in probe.stdout:
                return
            quietly("ip", "neigh", "del", self.far, "dev", f"{self.tag}-bn")
            try:  # any packet makes the kernel ask for the address
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.sendto(b"", (self.far, 9))
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"the service's namespace is not reachable across the link "
                           f"({self.far})")

    def close(self):
        for child in reversed(self.children):
            stop_child(child)
        self.children = []
        for step in reversed(self.undo):
            quietly(*step)
        self.undo = []


class CertificateAuthority:
    """A CA made for this run, and a server certificate it signed for `addresses`."""

    def __init__(self, folder, addresses):
        folder = Path(folder)
        self.ca, self.cert, self.key = folder / "ca.pem", folder / "server.pem", folder / "key.pem"
        ca_key, request = folder / "ca-key.pem", folder / "server.csr"
        extensions = folder / "server.ext"
        extensions.write_text("subjectAltName=" + ",".join(f"IP:{a}" for a in addresses) + "\n"
                              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                              "extendedKeyUsage=serverAuth\n")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-days", "2", "-subj", "/CN=link_bench CA", "-keyout", str(ca_key), "-out",
            str(self.ca))
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=link_bench service", "-keyout", str(self.key), "-out", str(request))
        run("openssl", "x509", "-req", "-in", str(request), "-CA", str(self.ca), "-CAkey",
            str(ca_key), "-CAcreateserial", "-days", "2", "-extfile", str(extensions), "-out",
            str(self.cert))
