"""Fixtures: zorvnet installed in a fresh host root and started by zorvapi.init, loopback
servers of the tests' own, and bounded waits. Needs ZORVNET (the zorvnet binary) and the
library (ZORVAPI_LIBRARY, or an installed one)."""

import os
import shutil
import signal
import socket
import socketserver
import tempfile
import threading
import time

import pytest

import zorvapi

pytest_plugins = ["zorvapi.testing"]  # the zorv_driver fixture: the test kit's driver double

LIMIT = 10.0  # seconds: bound on every wait for something that must happen


def eventually(condition, limit=LIMIT):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def pattern(size, seed):
    x = seed * 2654435761 + 1
    out = bytearray(size)
    for i in range(size):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


class TcpServer(socketserver.ThreadingTCPServer):
    """A loopback server on a port the kernel chose; serve(sock) runs per connection."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, serve):
        self.accepted = 0
        outer = self

        class Handle(socketserver.BaseRequestHandler):
            def handle(self):
                outer.accepted += 1
                try:
                    serve(self.request)
                except OSError:
                    pass  # a peer reset: the blocked and the interrupted connections end so

        super().__init__(("127.0.0.1", 0), Handle)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()


def echo(sock):
    """Echoes until the end of the stream, then ends its own side."""
    while True:
        data = sock.recv(65536)
        if not data:
            break
        sock.sendall(data)
    sock.shutdown(socket.SHUT_WR)


class UdpEcho:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.sock.sendto(data, sender)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def exchange(port, data, limit=3 * LIMIT):
    """Connects to port, sends data while reading, ends its side, reads to the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as sock:
        received = []
        reader = threading.Thread(target=lambda: received.extend(iter(lambda: sock.recv(65536), b"")))
        reader.start()
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        reader.join(limit)
        return b"".join(received)


class Zorvnet:
    """zorvnet in a fresh host root as the service "zorvnet", with forwarding pairs to given
    upstream ports. listen(i) is the loopback port of pair i."""

    def __init__(self):
        # Short: the device is a Unix socket below the root, and its path has a length limit.
        self.root = tempfile.mkdtemp(prefix="zorv-py-", dir=os.environ.get("ZORV_TEST_TMP") or None)
        # Every folder of a host root is the user's alone (mode 0700), or the library refuses it.
        os.mkdir(os.path.join(self.root, "system32"), 0o700)
        os.mkdir(os.path.join(self.root, "system32", "drivers"), 0o700)
        shutil.copy(os.environ["ZORVNET"], os.path.join(self.root, "system32", "drivers", "zorvnet.sys"))
        os.environ["ZORV_HOST_ROOT"] = self.root
        self.ports = []

    def attach(self, handler, *pairs):
        """Starts filtering through pairs (("tcp"|"udp", upstream port), ...) with handler."""
        self.start(lambda: zorvapi.init("zorvnet", handler), *pairs)

    def start(self, opener, *pairs):
        """Writes the pairs with port 0, calls opener (which starts the service through the
        library) and reads back the ports the kernel gave the listeners."""
        forward = " ".join(f"{kind}:127.0.0.1:0=127.0.0.1:{upstream}" for kind, upstream in pairs)
        with open(os.path.join(self.root, "registry.reg"), "w") as hive:
            hive.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zorvnet\\Parameters]\n"
                       f"\"Forward\"=\"{forward}\"\n")
        result = opener()
        # The service writes one line per pair, in order, before it reports ready: "tcp 127.0.0.1:40123".
        with open(os.path.join(self.root, "run", "zorvnet.addresses")) as lines:
            self.ports = [int(line.rsplit(":", 1)[1]) for line in lines if line.strip()]
        assert len(self.ports) == len(pairs), self.ports
        return result

    def listen(self, i=0):
        return self.ports[i]

    def stop(self):
        zorvapi.free()
        try:
            with open(os.path.join(self.root, "run", "zorvnet.pid")) as file:
                pid = int(file.read().strip() or 0)
        except (OSError, ValueError):
            return
        if pid <= 0:
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        if not eventually(lambda: not _alive(pid)):
            os.kill(pid, signal.SIGKILL)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.fixture
def zorvnet():
    driver = Zorvnet()
    yield driver
    driver.stop()
    shutil.rmtree(driver.root, ignore_errors=True)


@pytest.fixture
def echo_server():
    server = TcpServer(echo)
    yield server
    server.stop()
