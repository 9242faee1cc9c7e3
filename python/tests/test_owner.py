"""Who owns a connection: Connection.owner(), Endpoint.owner() and zorvapi.query_owner ask the
driver (here the test kit's double) for what it captured; rules carry a uid and a name."""
import os
import struct

import pytest

from conftest import eventually

import zorvapi
from zorvapi import testing


def test_a_handler_learns_each_connections_owner(zorv_driver):
    owners = []

    class Asker(zorvapi.Handler):
        def on_tcp_connected(self, connection):
            owners.append(connection.owner())

        def on_udp_created(self, endpoint):
            owners.append(endpoint.owner())

        def on_tcp_can_send(self, id):
            owners.append("done")

    zorv_driver.queue_owner_answer(testing.OwnerAnswer.fill(1000, 4242, "curl", "/usr/bin/curl"))
    zorv_driver.queue_owner_answer(testing.OwnerAnswer.fill(0, 7, "dig", "/usr/bin/dig (deleted)"))
    zorvapi.init(zorv_driver.name, Asker())
    zorv_driver.queue_messages([testing.tcp_connected(1), testing.udp_created(2, local=("127.0.0.1", 5353)),
                                testing.tcp_can_send(1)])
    assert eventually(lambda: "done" in owners)  # the callbacks run in order: both asked before
    curl, dig, done = owners
    assert (curl.uid, curl.pid, curl.name, curl.exe) == (1000, 4242, "curl", "/usr/bin/curl")
    assert (dig.uid, dig.pid, dig.exe) == (0, 7, "/usr/bin/dig (deleted)")
    queries = [r for r in zorv_driver.requests() if r.kind == "ioctl" and r.ioctl_code == testing.QUERY_OWNER]
    assert len(queries) == 2

    # What was not known, and the refusals.
    assert zorvapi.query_owner(1).uid is None  # the standing answer: nothing known
    zorv_driver.queue_owner_answer(testing.OwnerAnswer.fail(1))
    with pytest.raises(zorvapi.WriteError):
        zorvapi.query_owner(1)
    zorv_driver.queue_owner_answer(testing.OwnerAnswer.fail(1168))
    with pytest.raises(zorvapi.Failed):
        zorvapi.query_owner(1)
    with pytest.raises(zorvapi.NoSuchConnection):
        zorvapi.query_owner(99)
    with pytest.raises(zorvapi.NoSuchConnection):
        zorvapi.query_owner(1, udp=True)


def test_rules_carry_a_uid_and_a_process_name():
    raw = zorvapi.Rule(zorvapi.BLOCK, uid=0, name="curl", remote="10.0.0.0/8").to_bytes()
    assert len(raw) == 83
    assert struct.unpack_from("<I", raw, 4)[0] == 0  # the uid, root
    assert raw[8:24] == b"curl".ljust(16, b"\0") and raw[24:40] == bytes(16)
    assert raw[80] == zorvapi.Rule.OWNER_UID | zorvapi.Rule.OWNER_NAME
    assert zorvapi.Rule(pid=5).to_bytes()[80] == 0
    for bad in ("", "sixteen-chars-xx"):
        with pytest.raises(ValueError):
            zorvapi.Rule(name=bad)
    with pytest.raises(ValueError):
        zorvapi.Rule(name="curl", local="10.0.0.1")


CLIENT = """
import ctypes, os, socket, sys
ctypes.CDLL(None).prctl(15, b"py-owner", 0, 0, 0)
print(os.readlink("/proc/self/exe"), flush=True)
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"hello")
sys.stdin.read()
"""


def test_the_owner_of_a_pair_client_that_exited_reaches_the_handler(zorvnet, echo_server):
    import subprocess
    import sys
    import threading

    reached, go, owners = threading.Event(), threading.Event(), []

    class Asker(zorvapi.Handler):
        def on_tcp_connect_request(self, request):
            reached.set()
            go.wait(10)
            owners.append(request.owner())

        def on_tcp_connected(self, connection):
            owners.append(connection.owner())

    zorvnet.attach(Asker(), ("tcp", echo_server.port))
    client = subprocess.Popen([sys.executable, "-c", CLIENT, str(zorvnet.listen())], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        assert reached.wait(10)  # its owner was looked up: the library was asked
        exe = client.stdout.readline().decode().strip()
        client.stdin.close()
        assert client.wait(10) == 0  # gone before the handler asks
    finally:
        go.set()
        if client.poll() is None:
            client.kill()
    assert eventually(lambda: len(owners) == 2)
    for owner in owners:
        assert (owner.uid, owner.pid, owner.name, owner.exe) == (os.getuid(), client.pid, "py-owner", exe)
