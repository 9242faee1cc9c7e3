"""A Python filter on real loopback traffic through zorvnet."""

import logging
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import zorvapi
from conftest import LIMIT, TcpServer, UdpEcho, echo, eventually, exchange, pattern


class Counting(zorvapi.Handler):
    """Passes everything on through Python and keeps what it saw."""

    def __init__(self):
        self.connected = []
        self.closed = []
        self.bytes_out = 0
        self.bytes_in = 0

    def on_tcp_connected(self, connection):
        self.connected.append(connection)

    def on_tcp_closed(self, connection):
        self.closed.append(connection)

    def on_tcp_send(self, id, data):
        self.bytes_out += len(data)
        return data

    def on_tcp_receive(self, id, data):
        self.bytes_in += len(data)
        return data


def test_pass_through_carries_every_byte_and_describes_the_connection(zorvnet, echo_server):
    handler = Counting()
    zorvnet.attach(handler, ("tcp", echo_server.port))
    data = pattern(1 << 20, 1)
    assert exchange(zorvnet.listen(), data) == data
    assert eventually(lambda: len(handler.closed) == 1)
    assert handler.bytes_out == handler.bytes_in == len(data)
    (connection,) = handler.connected
    assert connection.filtered
    assert connection.direction == zorvapi.Direction.OUT
    assert connection.local[0] == "127.0.0.1" and connection.local[1] not in (0, zorvnet.listen())
    assert connection.remote == ("127.0.0.1", echo_server.port)
    assert handler.closed[0].id == connection.id


def test_a_handler_that_overrides_nothing_passes_everything(zorvnet, echo_server):
    zorvnet.attach(zorvapi.Handler(), ("tcp", echo_server.port))
    data = pattern(300000, 2)
    assert exchange(zorvnet.listen(), data) == data


def test_rewrite_changes_the_bytes_and_their_length(zorvnet, echo_server):
    class Rewrite(zorvapi.Handler):
        def on_tcp_receive(self, id, data):
            return data.replace(b"hello", b"greetings")

    zorvnet.attach(Rewrite(), ("tcp", echo_server.port))
    assert exchange(zorvnet.listen(), b"hello world, hello") == b"greetings world, greetings"


def test_connect_requests_redirect_block_or_pass_unfiltered(zorvnet):
    def named(name):
        def serve(sock):
            sock.sendall(name)
            sock.shutdown(socket.SHUT_WR)
        return serve

    a, b = TcpServer(named(b"A")), TcpServer(named(b"B"))
    answers = iter([lambda r: setattr(r, "redirect", ("127.0.0.1", b.port)),
                    lambda r: {"block": True},
                    lambda r: {"filter": False}])
    seen = []

    class Answer(Counting):
        def on_tcp_connect_request(self, request):
            seen.append(request)
            return next(answers)(request)

    handler = Answer()
    try:
        zorvnet.attach(handler, ("tcp", a.port))
        assert exchange(zorvnet.listen(), b"") == b"B"          # redirected
        assert exchange(zorvnet.listen(), b"") == b""           # blocked: closed without a byte
        assert exchange(zorvnet.listen(), b"x") == b"A"         # passed, unfiltered
        assert (a.accepted, b.accepted) == (1, 1)
        assert [r.remote for r in seen] == [("127.0.0.1", a.port)] * 3
        assert len(handler.connected) == 1 and handler.bytes_out == 0  # only the redirected one is filtered
    finally:
        a.stop()
        b.stop()


def test_udp_datagrams_pass_both_ways(zorvnet):
    upstream = UdpEcho()
    seen = {"created": [], "sent": [], "received": []}

    class Udp(zorvapi.Handler):
        def on_udp_created(self, endpoint):
            seen["created"].append(endpoint)

        def on_udp_send(self, id, remote, data, options):
            seen["sent"].append((remote, data))
            return data.upper()

        def on_udp_receive(self, id, remote, data, options):
            seen["received"].append((remote, data))
            return data

    try:
        zorvnet.attach(Udp(), ("udp", upstream.port))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(LIMIT)
            client.bind(("127.0.0.1", 0))
            for payload in (b"one", b"two" * 1000):
                client.sendto(payload, ("127.0.0.1", zorvnet.listen()))
                assert client.recvfrom(65536)[0] == payload.upper()
            local = client.getsockname()
        assert [e.local for e in seen["created"]] == [local]
        assert seen["sent"] == [(("127.0.0.1", upstream.port), b"one"), (("127.0.0.1", upstream.port), b"two" * 1000)]
        assert [data for _, data in seen["received"]] == [b"ONE", b"TWO" * 1000]
    finally:
        upstream.stop()


def test_an_exception_in_a_callback_is_logged_and_the_event_counts_as_handled(zorvnet, echo_server, caplog):
    class Failing(zorvapi.Handler):
        def on_tcp_send(self, id, data):
            if data.startswith(b"boom"):
                raise ValueError("no boom here")
            return data

    zorvnet.attach(Failing(), ("tcp", echo_server.port))
    with socket.create_connection(("127.0.0.1", zorvnet.listen()), timeout=LIMIT) as sock:
        sock.sendall(b"boom")
        assert eventually(lambda: any(r.exc_info for r in caplog.records if r.name == "zorvapi"))
        sock.sendall(b"fine")
        assert sock.recv(100) == b"fine"  # the "boom" bytes were handled: nothing was posted
    (record,) = [r for r in caplog.records if r.name == "zorvapi"]
    assert record.levelno == logging.ERROR and "on_tcp_send" in record.getMessage()
    assert record.exc_info[0] is ValueError


def test_statuses_are_raised_as_exceptions(zorvnet, echo_server):
    with pytest.raises(zorvapi.NotOpen):
        zorvapi.tcp_post_send(1, b"x")
    with pytest.raises(zorvapi.NotOpen):
        zorvapi.connection_count()
    zorvnet.attach(zorvapi.Handler(), ("tcp", echo_server.port))
    assert zorvapi.connection_count() == 0
    with pytest.raises(zorvapi.NoSuchConnection):
        zorvapi.tcp_post_send(12345, b"x")
    with pytest.raises(zorvapi.NoSuchConnection):
        zorvapi.udp_post_send(12345, ("127.0.0.1", 9), b"x")
    with pytest.raises(zorvapi.Failed):
        zorvapi.tcp_set_sockopt(12345, 1, b"")  # shorter than 4 bytes: refused before the id
    with pytest.raises(ValueError):
        zorvapi.udp_post_send(12345, ("127.0.0.1", 70000), b"x")


def test_callbacks_and_other_threads_call_into_the_library_at_once(zorvnet, echo_server):
    counts = []
    errors = []

    class Calling(zorvapi.Handler):
        def on_tcp_send(self, id, data):
            counts.append(zorvapi.connection_count())  # a call back into the library from its thread
            return data

    stop = threading.Event()

    def poke():
        while not stop.is_set():
            try:
                zorvapi.tcp_post_receive(999999, b"x")
            except zorvapi.NoSuchConnection:
                pass
            except Exception as error:  # noqa: BLE001 - any other outcome is the failure
                errors.append(error)

    zorvnet.attach(Calling(), ("tcp", echo_server.port))
    pokers = [threading.Thread(target=poke) for _ in range(3)]
    for t in pokers:
        t.start()
    try:
        data = pattern(400000, 3)
        assert exchange(zorvnet.listen(), data) == data
    finally:
        stop.set()
        for t in pokers:
            t.join(LIMIT)
    assert counts and all(c >= 1 for c in counts)
    assert errors == []


def test_attach_frees_the_library_when_interrupted_while_traffic_flows(zorvnet, echo_server):
    handler = Counting()
    zorvnet.attach(handler, ("tcp", echo_server.port))
    with pytest.raises(KeyboardInterrupt):
        with zorvapi.attach("zorvnet", handler):  # already open: the same handler stays in use
            with socket.create_connection(("127.0.0.1", zorvnet.listen()), timeout=LIMIT) as sock:
                sock.setblocking(False)
                chunk = pattern(65536, 4)
                deadline = time.monotonic() + LIMIT
                while handler.bytes_out < 1 << 20 and time.monotonic() < deadline:
                    for step in (lambda: sock.send(chunk), lambda: sock.recv(1 << 20)):
                        try:
                            step()
                        except BlockingIOError:
                            pass
                raise KeyboardInterrupt
    assert handler.bytes_out >= 1 << 20
    assert not zorvapi.is_open()


def test_the_interpreter_exits_with_the_library_open_and_traffic_flowing(zorvnet, echo_server):
    # Started here so that the child finds the service running and only opens the device.
    zorvnet.attach(zorvapi.Handler(), ("tcp", echo_server.port))
    zorvapi.free()
    child = f"""
import socket, threading, zorvapi
class Slow(zorvapi.Handler):
    def on_tcp_send(self, id, data):
        return data
zorvapi.init("zorvnet", Slow())
sock = socket.create_connection(("127.0.0.1", {zorvnet.listen()}))
def pump():
    try:
        while True:
            sock.sendall(b"x" * 65536)
            sock.recv(65536)
    except OSError:
        pass
threading.Thread(target=pump, daemon=True).start()
import time; time.sleep(0.3)
"""
    result = subprocess.run([sys.executable, "-c", child], env=dict(os.environ), timeout=3 * LIMIT,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_the_librarys_diagnostics_reach_python(zorvnet, caplog):
    messages = []
    zorvapi.set_log_handler(lambda level, message: messages.append((level, message)), zorvapi.LOG_WARNING)
    try:
        with pytest.raises(zorvapi.Failed):
            zorvapi.init("nosuchdriver", zorvapi.Handler())  # no device, no image to install
        assert any(level == zorvapi.LOG_ERROR and "nosuchdriver" in message for level, message in messages)
        zorvapi.log_to_logging(zorvapi.LOG_ERROR)
        with pytest.raises(zorvapi.Failed):
            zorvapi.init("nosuchdriver", zorvapi.Handler())
        assert any(r.name == "zorvapi" and r.levelno == logging.ERROR and "nosuchdriver" in r.getMessage()
                   for r in caplog.records)
    finally:
        zorvapi.set_log_handler(None)
    logged = [r for r in caplog.records if r.name == "zorvapi"]
    with pytest.raises(zorvapi.Failed):
        zorvapi.init("nosuchdriver", zorvapi.Handler())
    assert [r for r in caplog.records if r.name == "zorvapi"] == logged  # off again
