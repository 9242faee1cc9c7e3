"""TLS interception from Python (zorvapi.tls): plaintext through a handler, changed or not,
with Python's ssl as client and server and certificates made by the openssl command."""

import hashlib
import os
import socket
import ssl
import subprocess
import tempfile

import pytest

import zorvapi
from conftest import LIMIT, TcpServer, pattern

tls = pytest.importorskip("zorvapi.tls")
if not os.environ.get("ZORVAPI_TLS_LIBRARY"):
    pytest.skip("ZORVAPI_TLS_LIBRARY is not set: the TLS component is not built", allow_module_level=True)


@pytest.fixture(scope="module")
def certificates():
    """A servers' CA and a certificate of it for test.example."""
    folder = tempfile.mkdtemp(prefix="zorvtls-py-")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
        "-subj", "/CN=py-upstream-ca", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", f"{folder}/ca-key.pem", "-out", f"{folder}/ca.pem")
    with open(f"{folder}/ext", "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                  "subjectAltName=DNS:test.example\nauthorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=test.example",
        "-keyout", f"{folder}/key.pem", "-out", f"{folder}/csr.pem")
    run("x509", "-req", "-in", f"{folder}/csr.pem", "-CA", f"{folder}/ca.pem", "-CAkey", f"{folder}/ca-key.pem",
        "-CAcreateserial", "-extfile", f"{folder}/ext", "-days", "30", "-out", f"{folder}/cert.pem")
    yield folder
    subprocess.run(["rm", "-rf", folder])


@pytest.fixture
def tls_echo(certificates):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{certificates}/cert.pem", f"{certificates}/key.pem")

    def serve(sock):
        with context.wrap_socket(sock, server_side=True) as s:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                s.sendall(data)

    server = TcpServer(serve)
    yield server
    server.stop()


def start(zorvnet, handler, upstream, ca_folder, upstream_ca, **options):
    """tls.init through one forwarding pair to upstream, as zorvnet.attach does for init."""
    return zorvnet.start(lambda: tls.init("zorvnet", handler, ca_folder, upstream_ca=upstream_ca, **options),
                         ("tcp", upstream))


def client(port, ca_file):
    context = ssl.create_default_context(cafile=ca_file)
    raw = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    return context.wrap_socket(raw, server_hostname="test.example")


def exchange(s, data):
    """Sends data while reading as much back, on this one thread (an SSL socket takes no reads
    and writes from two threads at once), then closes."""
    import select
    import time
    s.setblocking(False)
    got, sent = bytearray(), 0
    deadline = time.monotonic() + 3 * LIMIT
    while len(got) < len(data) and time.monotonic() < deadline:
        progress = False
        if sent < len(data):
            try:
                sent += s.send(data[sent:sent + 65536])
                progress = True
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass
        try:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
            progress = True
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        if not progress:
            select.select([s], [s] if sent < len(data) else [], [], 0.05)
    s.close()
    return bytes(got)


class Plain(zorvapi.Handler):
    def __init__(self):
        self.sent = bytearray()

    def on_tcp_send(self, id, data):
        self.sent += data
        return data


class Rewrite(zorvapi.Handler):
    def on_tcp_receive(self, id, data):
        return data.replace(b"world", b"WORLD")


def test_plaintext_passes_exact_through_a_handler(zorvnet, tls_echo, certificates, tmp_path):
    handler = Plain()
    events = []
    interceptor = start(zorvnet, handler, tls_echo.port, str(tmp_path / "ca"), f"{certificates}/ca.pem",
                        notify=events.append)
    try:
        assert interceptor.ca_certificate == str(tmp_path / "ca" / "ca.pem")
        assert (os.stat(tmp_path / "ca" / "ca-key.pem").st_mode & 0o777) == 0o600
        data = pattern(1 << 20, 5)
        with client(zorvnet.listen(), interceptor.ca_certificate) as s:
            assert "zorvtls" in dict(x[0] for x in s.getpeercert()["issuer"])["commonName"]
            echoed = exchange(s, data)
        assert hashlib.sha256(echoed).digest() == hashlib.sha256(data).digest()
        assert hashlib.sha256(bytes(handler.sent)).digest() == hashlib.sha256(data).digest()
        assert [e.notice for e in events][:1] == [tls.DECRYPTED]
    finally:
        tls.free(interceptor)


def test_a_handler_rewrites_the_plaintext(zorvnet, tls_echo, certificates, tmp_path):
    interceptor = start(zorvnet, Rewrite(), tls_echo.port, str(tmp_path / "ca"), f"{certificates}/ca.pem")
    try:
        with client(zorvnet.listen(), interceptor.ca_certificate) as s:
            assert exchange(s, b"hello world") == b"hello WORLD"
    finally:
        tls.free(interceptor)


def test_any_alpn_bytes_of_the_client_reach_intercept(zorvnet, tls_echo, certificates, tmp_path):
    """ALPN protocols are the client's bytes: ones that are not UTF-8 still go to intercept
    (which decides), instead of failing to decode and passing the connection through."""
    offers, events = [], []

    def intercept(id, server_name, alpn, pid):
        offers.append((server_name, [p.encode(errors="surrogateescape") for p in alpn]))
        return True

    interceptor = start(zorvnet, Plain(), tls_echo.port, str(tmp_path / "ca"), f"{certificates}/ca.pem",
                        intercept=intercept, notify=events.append)
    try:
        subprocess.run([b"openssl", b"s_client", b"-connect", f"127.0.0.1:{zorvnet.listen()}".encode(),
                        b"-servername", b"test.example", b"-alpn", b"\xffx,h2",
                        b"-CAfile", interceptor.ca_certificate.encode()],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
        assert offers == [("test.example", [b"\xffx", b"h2"])]
        assert tls.DECLINED not in [e.notice for e in events]
    finally:
        tls.free(interceptor)
