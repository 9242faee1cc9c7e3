"""Test a zorvapi.Handler without a driver: the test kit's driver double, from Python.

    from zorvapi import testing

    def test_uppercases(zorv_driver):            # the pytest fixture: pytest_plugins = ["zorvapi.testing"]
        zorvapi.init(zorv_driver.name, Upper())
        zorv_driver.queue_messages([testing.tcp_connected(1), testing.tcp_receive(1, b"hello")])
        assert zorv_driver.wait_for_requests(2)  # the address query, then the receive
        assert zorv_driver.requests()[1].data == b"HELLO"

The double (DriverDouble) serves the driver's control device in a host root of its own
(HostRoot), hands the library the event batches a test queues, records every request the
library writes, and decides how each write completes. It comes from the test kit's C surface,
libzorvtest.so: named by $ZORVTEST_LIBRARY, else found beside the library (the one this
package was installed with, or the one $ZORVAPI_LIBRARY names), else as ctypes finds it. The builders below (tcp_connected, tcp_receive, ...) make the driver's
event messages; Request takes a request the library wrote apart. Waits take a limit in seconds
only to keep a broken test from hanging.
"""

import ctypes
import ctypes.util
import os
import shutil
import struct
import tempfile
import threading

from . import _native
from ._records import AF_INET, AF_INET6, FILTER, Direction, address_from_slot, slot_from_address

LIMIT = 10.0  # seconds: the default bound of every wait

# Message codes, both directions.
TCP_CONNECTED, TCP_CLOSED, TCP_RECEIVE, TCP_SEND, TCP_CAN_RECEIVE, TCP_CAN_SEND = 0, 1, 2, 3, 4, 5
TCP_SUSPEND, TCP_RESUME = 6, 7
UDP_CREATED, UDP_CLOSED, UDP_RECEIVE, UDP_SEND, UDP_CAN_RECEIVE, UDP_CAN_SEND = 8, 9, 10, 11, 12, 13
UDP_SUSPEND, UDP_RESUME = 14, 15
ADD_RULE_FIRST, ADD_RULE_LAST, DELETE_RULES = 16, 17, 18
TCP_CONNECT_REQUEST, UDP_CONNECT_REQUEST = 19, 20
TCP_DISABLE_FILTERING, UDP_DISABLE_FILTERING, TCP_SET_SOCKOPT = 21, 22, 23

QUERY_TCP_ADDRESS = 0x220194  # the control code of the address query after every tcp_connected
QUERY_OWNER = 0x220198  # the control code of the owner query (zorvapi.query_owner)


# ------------------------------------------------------------------------------ the C surface

_kit = None
_kit_lock = threading.Lock()


def _candidates():
    if os.environ.get("ZORVTEST_LIBRARY"):
        yield os.environ["ZORVTEST_LIBRARY"]
        return
    beside = _native.installed_beside("TESTKIT_LIBRARY")
    if beside:
        yield beside
    library = os.environ.get("ZORVAPI_LIBRARY")
    if library:  # an installed library named by path: the kit lies beside it
        yield os.path.join(os.path.dirname(os.path.abspath(library)), "libzorvtest.so.0")
    found = ctypes.util.find_library("zorvtest")
    if found:
        yield found
    yield "libzorvtest.so.0"


_size = ctypes.c_size_t
_uint = ctypes.c_uint
_ptr = ctypes.c_void_p
AT_END_TYPE = ctypes.CFUNCTYPE(None, _ptr)


class _RequestInfo(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("ioctl_code", _uint), ("output_size", _uint), ("cancelled", ctypes.c_int),
                ("size", _size)]


_FUNCTIONS = {
    "zorvtest_driver_new": (_ptr, [ctypes.c_char_p]),
    "zorvtest_driver_delete": (None, [_ptr]),
    "zorvtest_driver_set_open_answer": (None, [_ptr, _uint]),
    "zorvtest_driver_open_connections": (_size, [_ptr]),
    "zorvtest_driver_offer_shared_rings": (None, [_ptr, ctypes.c_int]),
    "zorvtest_driver_queue_batch": (ctypes.c_int, [_ptr, ctypes.c_char_p, _size, ctypes.c_int, _uint]),
    "zorvtest_driver_set_reads_pend_first": (None, [_ptr, ctypes.c_int]),
    "zorvtest_driver_reads_received": (_size, [_ptr]),
    "zorvtest_driver_reads_waiting": (_size, [_ptr]),
    "zorvtest_driver_reads_cancelled": (_size, [_ptr]),
    "zorvtest_driver_wait_for_reads_waiting": (ctypes.c_int, [_ptr, _size, _uint]),
    "zorvtest_driver_wait_for_reads_received": (ctypes.c_int, [_ptr, _size, _uint]),
    "zorvtest_driver_request_count": (_size, [_ptr]),
    "zorvtest_driver_wait_for_requests": (ctypes.c_int, [_ptr, _size, _uint]),
    "zorvtest_driver_request": (ctypes.c_int, [_ptr, _size, ctypes.POINTER(_RequestInfo), _ptr, _size]),
    "zorvtest_driver_set_write_rule": (ctypes.c_int, [_ptr, ctypes.c_int, _uint, _uint, ctypes.c_int]),
    "zorvtest_driver_queue_write_rule": (ctypes.c_int, [_ptr, ctypes.c_int, _uint, _uint, ctypes.c_int]),
    "zorvtest_driver_writes_pending": (_size, [_ptr]),
    "zorvtest_driver_wait_for_writes_pending": (ctypes.c_int, [_ptr, _size, _uint]),
    "zorvtest_driver_release_write": (ctypes.c_int, [_ptr, ctypes.c_int, _uint, _uint]),
    "zorvtest_driver_writes_cancelled": (_size, [_ptr]),
    "zorvtest_driver_set_address_answer": (ctypes.c_int, [_ptr, ctypes.c_int, ctypes.c_char_p, _uint]),
    "zorvtest_driver_queue_address_answer": (ctypes.c_int, [_ptr, ctypes.c_int, ctypes.c_char_p, _uint]),
    "zorvtest_driver_set_owner_answer": (ctypes.c_int, [_ptr, ctypes.c_int, _uint, _uint, ctypes.c_char_p,
                                                         ctypes.c_char_p, _uint]),
    "zorvtest_driver_queue_owner_answer": (ctypes.c_int, [_ptr, ctypes.c_int, _uint, _uint, ctypes.c_char_p,
                                                           ctypes.c_char_p, _uint]),
    "zorvtest_driver_queries_pending": (_size, [_ptr]),
    "zorvtest_driver_wait_for_queries_pending": (ctypes.c_int, [_ptr, _size, _uint]),
    "zorvtest_driver_drop_connections": (None, [_ptr]),
    "zorvtest_replay_trace": (ctypes.c_int, [_ptr, ctypes.c_char_p, _uint, AT_END_TYPE, _ptr, ctypes.c_char_p,
                                             _size]),
}


def load_kit(path=None):
    """Loads libzorvtest.so: path, else the places the module's doc names."""
    global _kit
    with _kit_lock:
        if _kit is None:
            errors = []
            for name in ([path] if path else _candidates()):
                try:
                    library = ctypes.CDLL(name)
                    break
                except OSError as error:
                    errors.append(f"{name}: {error}")
            else:
                raise OSError("the test kit's libzorvtest.so not found (set ZORVTEST_LIBRARY to its path): " +
                              "; ".join(errors))
            for function, (restype, argtypes) in _FUNCTIONS.items():
                f = getattr(library, function)
                f.restype, f.argtypes = restype, argtypes
            _kit = library
        return _kit


def _ms(seconds):
    return max(0, min(int(seconds * 1000), 0xFFFFFFFF))


# ------------------------------------------------------------------------------ the host root

class HostRoot:
    """A fresh, empty host root (the folder the library finds devices and the registry in), set
    as ZORV_HOST_ROOT until close(), then removed. Make it before the double and before init."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="zorv-py-")  # mode 0700: the stand-in requires it
        self._previous = os.environ.get("ZORV_HOST_ROOT")
        os.environ["ZORV_HOST_ROOT"] = self.path

    def make_folder(self, relative):
        """Makes relative ("system32/drivers") and the folders above it below the root, mode 0700."""
        path = os.path.join(self.path, relative)
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def close(self):
        if self.path is None:
            return
        if self._previous is None:
            os.environ.pop("ZORV_HOST_ROOT", None)
        else:
            os.environ["ZORV_HOST_ROOT"] = self._previous
        shutil.rmtree(self.path, ignore_errors=True)
        self.path = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


# ------------------------------------------------------------------------------ outcomes

class WriteRule:
    """What the double does with a write: WriteRule.accept(count) (all bytes for 0),
    accept_later(count) (PENDING first), accept_zero(), fail(win32_error), pend() (until
    release_write or a cancel)."""

    ACCEPT, ACCEPT_ZERO, FAIL, PEND = 0, 1, 2, 3

    def __init__(self, action=ACCEPT, count=0, error=0, pending_first=False):
        self.action, self.count, self.error, self.pending_first = action, count, error, pending_first

    @classmethod
    def accept(cls, count=0):
        return cls(cls.ACCEPT, count)

    @classmethod
    def accept_later(cls, count=0):
        return cls(cls.ACCEPT, count, pending_first=True)

    @classmethod
    def accept_zero(cls):
        return cls(cls.ACCEPT_ZERO)

    @classmethod
    def fail(cls, error):
        return cls(cls.FAIL, error=error)

    @classmethod
    def pend(cls):
        return cls(cls.PEND)


class AddressAnswer:
    """What the double answers to an address query: AddressAnswer.fill((host, port)) (the
    default, with zeros), no_bytes(), fail(win32_error), pend() (until cancelled)."""

    FILL, NO_BYTES, FAIL, PEND = 0, 1, 2, 3

    def __init__(self, mode=FILL, address=None, error=0):
        self.mode, self.error = mode, error
        self.slot = slot_from_address(address) if address is not None else bytes(28)

    @classmethod
    def fill(cls, address=None):
        return cls(cls.FILL, address)

    @classmethod
    def no_bytes(cls):
        return cls(cls.NO_BYTES)

    @classmethod
    def fail(cls, error):
        return cls(cls.FAIL, error=error)

    @classmethod
    def pend(cls):
        return cls(cls.PEND)


# ------------------------------------------------------------------------------ requests

class OwnerAnswer:
    """What the double answers to an owner query: OwnerAnswer.fill(uid, pid, name, exe) (the
    default is an owner nothing is known of), fail(win32_error) (1: a driver that does not know
    the query), pend() (until cancelled)."""

    FILL, FAIL, PEND = 0, 2, 3

    def __init__(self, mode=FILL, uid=0xFFFFFFFF, pid=0, name="", exe="", error=0):
        self.mode, self.uid, self.pid, self.error = mode, uid, pid, error
        self.name, self.exe = os.fsencode(name), os.fsencode(exe)

    @classmethod
    def fill(cls, uid, pid, name="", exe=""):
        return cls(cls.FILL, uid, pid, name, exe)

    @classmethod
    def fail(cls, error):
        return cls(cls.FAIL, error=error)

    @classmethod
    def pend(cls):
        return cls(cls.PEND)


class Request:
    """One request the library made: a write (kind "write": a message, taken apart below) or a
    device control request (kind "ioctl": the address query, ioctl_code QUERY_TCP_ADDRESS).

    code, id, length and payload are the message's; data is the payload of TCP data (codes
    TCP_RECEIVE, TCP_SEND) and the datagram of UDP data; remote, udp_flags and udp_options are
    those of UDP data; valid is False for a write that is not one whole message."""

    def __init__(self, kind, raw, ioctl_code=0, output_size=0, cancelled=False):
        self.kind, self.raw, self.ioctl_code, self.output_size, self.cancelled = (
            kind, raw, ioctl_code, output_size, cancelled)
        self.valid = False
        self.code = self.id = self.length = None
        self.payload = self.data = b""
        self.remote = self.udp_flags = self.udp_options = None
        if kind != "write" or len(raw) < 16:
            return
        self.code, self.id, self.length = struct.unpack_from("<IQI", raw, 0)
        self.valid = len(raw) - 16 == self.length
        self.payload = raw[16:]
        self.data = self.payload
        if self.code in (UDP_RECEIVE, UDP_SEND) and len(self.payload) >= 8:
            flags, options_length = struct.unpack_from("<Ii", self.payload, 0)
            if 0 <= options_length and len(self.payload) >= 36 + options_length:
                self.udp_flags = flags
                self.udp_options = self.payload[8:8 + options_length]
                self.remote = address_from_slot(self.payload[8 + options_length:36 + options_length])
                self.data = self.payload[36 + options_length:]

    @property
    def query_id(self):
        """The connection id an address query asks about (kind "ioctl"), else None."""
        if self.kind != "ioctl" or len(self.raw) < 12:
            return None
        return struct.unpack_from("<Q", self.raw, 4)[0]

    def __repr__(self):
        if self.kind == "ioctl":
            return f"Request(ioctl {self.ioctl_code:#x}, id={self.query_id})"
        return f"Request(code={self.code}, id={self.id}, data={self.data!r})"


# ------------------------------------------------------------------------------ the double

class DriverDouble:
    """Plays the driver `name` (as given to zorvapi.init): serves its device \\\\.\\Ctrl<name>
    in the current host root until close(). Every method may be called while the library runs,
    from any thread."""

    def __init__(self, name, kit=None):
        self.name = name
        self._kit = kit or load_kit()
        self._handle = self._kit.zorvtest_driver_new(("Ctrl" + name).encode())
        if not self._handle:
            raise OSError(f"the driver double cannot serve \\\\.\\Ctrl{name} (is ZORV_HOST_ROOT a folder of yours?)")

    def close(self):
        """Stops serving and hangs up; free the library first."""
        handle, self._handle = self._handle, None
        if handle:
            self._kit.zorvtest_driver_delete(handle)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _h(self):
        if not self._handle:
            raise ValueError("the driver double is closed")
        return self._handle

    # Opens
    def set_open_answer(self, error):
        """The Win32 error every following open gets (0 allows it)."""
        self._kit.zorvtest_driver_set_open_answer(self._h(), error)

    def open_connections(self):
        return self._kit.zorvtest_driver_open_connections(self._h())

    def offer_shared_rings(self, on):
        """Whether opens that ask for the device link's shared rings get them (the default)."""
        self._kit.zorvtest_driver_offer_shared_rings(self._h(), 1 if on else 0)

    # Reads
    def queue_batch(self, data, reported_count=None):
        """Answers the oldest waiting read (or the next one) with data; reported_count replaces
        the byte count the read reports."""
        data = bytes(data)
        if not self._kit.zorvtest_driver_queue_batch(self._h(), data, len(data), reported_count is not None,
                                                     reported_count or 0):
            raise MemoryError("the batch could not be queued")

    def queue_messages(self, messages):
        self.queue_batch(batch(messages))

    def set_reads_pend_first(self, on):
        self._kit.zorvtest_driver_set_reads_pend_first(self._h(), 1 if on else 0)

    def reads_received(self):
        return self._kit.zorvtest_driver_reads_received(self._h())

    def reads_waiting(self):
        return self._kit.zorvtest_driver_reads_waiting(self._h())

    def reads_cancelled(self):
        return self._kit.zorvtest_driver_reads_cancelled(self._h())

    def wait_for_reads_waiting(self, count, limit=LIMIT):
        return bool(self._kit.zorvtest_driver_wait_for_reads_waiting(self._h(), count, _ms(limit)))

    def wait_for_reads_received(self, count, limit=LIMIT):
        return bool(self._kit.zorvtest_driver_wait_for_reads_received(self._h(), count, _ms(limit)))

    # Requests
    def request_count(self):
        return self._kit.zorvtest_driver_request_count(self._h())

    def wait_for_requests(self, count, limit=LIMIT):
        return bool(self._kit.zorvtest_driver_wait_for_requests(self._h(), count, _ms(limit)))

    def request(self, index):
        info = _RequestInfo()
        if not self._kit.zorvtest_driver_request(self._h(), index, ctypes.byref(info), None, 0):
            raise IndexError(f"no request {index}")
        buffer = ctypes.create_string_buffer(info.size)
        self._kit.zorvtest_driver_request(self._h(), index, ctypes.byref(info), buffer, info.size)
        return Request("ioctl" if info.kind == 1 else "write", buffer.raw[:info.size], info.ioctl_code,
                       info.output_size, bool(info.cancelled))

    def requests(self):
        """Every request so far, in the order they arrived."""
        return [self.request(i) for i in range(self.request_count())]

    def writes(self):
        """The write requests alone."""
        return [r for r in self.requests() if r.kind == "write"]

    # Write outcomes
    def set_write_rule(self, rule):
        """The outcome of every write without a one-shot rule."""
        self._kit.zorvtest_driver_set_write_rule(self._h(), rule.action, rule.count, rule.error, rule.pending_first)

    def queue_write_rule(self, rule):
        """A one-shot outcome: the next write without one takes it."""
        self._kit.zorvtest_driver_queue_write_rule(self._h(), rule.action, rule.count, rule.error, rule.pending_first)

    def writes_pending(self):
        return self._kit.zorvtest_driver_writes_pending(self._h())

    def wait_for_writes_pending(self, count, limit=LIMIT):
        return bool(self._kit.zorvtest_driver_wait_for_writes_pending(self._h(), count, _ms(limit)))

    def release_write(self, outcome=None):
        """Completes the oldest pending write as outcome says (accept by default); False when
        none is pending."""
        outcome = outcome or WriteRule.accept()
        return bool(self._kit.zorvtest_driver_release_write(self._h(), outcome.action, outcome.count, outcome.error))

    def writes_cancelled(self):
        return self._kit.zorvtest_driver_writes_cancelled(self._h())

    # Address queries
    def set_address_answer(self, answer):
        self._kit.zorvtest_driver_set_address_answer(self._h(), answer.mode, answer.slot, answer.error)

    def queue_address_answer(self, answer):
        self._kit.zorvtest_driver_queue_address_answer(self._h(), answer.mode, answer.slot, answer.error)

    # Owner queries
    def set_owner_answer(self, answer):
        self._kit.zorvtest_driver_set_owner_answer(self._h(), answer.mode, answer.uid, answer.pid, answer.name,
                                                   answer.exe, answer.error)

    def queue_owner_answer(self, answer):
        self._kit.zorvtest_driver_queue_owner_answer(self._h(), answer.mode, answer.uid, answer.pid, answer.name,
                                                     answer.exe, answer.error)

    def queries_pending(self):
        return self._kit.zorvtest_driver_queries_pending(self._h())

    def wait_for_queries_pending(self, count, limit=LIMIT):
        return bool(self._kit.zorvtest_driver_wait_for_queries_pending(self._h(), count, _ms(limit)))

    def drop_connections(self):
        """The driver goes away: every connection is dropped (new opens are served)."""
        self._kit.zorvtest_driver_drop_connections(self._h())

    def replay(self, path, at_end=None, limit=LIMIT):
        """Plays the first session of the trace file at path to the library opened on this
        double; every request the handler makes must come again byte for byte. at_end() runs
        once the last batch is handled (make the calls the program made at its end there, e.g.
        zorvapi.disable_filtering). Returns a ReplayReport; OSError when the file is unreadable."""
        message = ctypes.create_string_buffer(1024)
        error = []

        def end(_):
            try:
                at_end()
            except BaseException as exception:  # noqa: BLE001 - raised again below, on the caller's thread
                error.append(exception)

        callback = AT_END_TYPE(end) if at_end is not None else AT_END_TYPE()
        result = self._kit.zorvtest_replay_trace(self._h(), os.fsencode(path), _ms(limit), callback, None, message,
                                                 len(message))
        if error:
            raise error[0]
        text = message.value.decode("utf-8", "replace")
        if result < 0:
            raise OSError(text)
        return ReplayReport(result == 1, text)


class ReplayReport:
    """matched: every recorded request came again, and no other; difference: the first one
    that did not, when not matched."""

    def __init__(self, matched, difference):
        self.matched, self.difference = matched, difference

    def __bool__(self):
        return self.matched

    def __repr__(self):
        return f"ReplayReport(matched={self.matched}, difference={self.difference!r})"


# ------------------------------------------------------------------------------ event messages

def message(code, id, payload=b""):
    """Any message: the 16-byte header {code, id, length} and the payload."""
    payload = bytes(payload)
    return struct.pack("<IQI", code, id, len(payload)) + payload


def raw_message(code, id, claimed_length, payload=b""):
    """A header whose length says claimed_length, then payload (shorter or longer): malformed."""
    return struct.pack("<IQI", code, id, claimed_length) + bytes(payload)


def batch(messages):
    return b"".join(messages)


def _connection(flags, pid, direction, local, remote):
    local_slot, remote_slot = slot_from_address(local), slot_from_address(remote)
    family = int.from_bytes(remote_slot[:2], "little")
    return struct.pack("<IIBH", flags, pid, int(direction), family) + local_slot + remote_slot


_LOCAL = ("127.0.0.1", 40000)
_REMOTE = ("127.0.0.1", 80)


def tcp_connected(id, local=_LOCAL, remote=_REMOTE, pid=0, direction=Direction.OUT, flags=FILTER):
    """A TCP connection the driver reports (a 67-byte record); addresses are (host, port)."""
    return message(TCP_CONNECTED, id, _connection(flags, pid, direction, local, remote))


def tcp_closed(id, local=_LOCAL, remote=_REMOTE, pid=0, direction=Direction.OUT, flags=FILTER):
    return message(TCP_CLOSED, id, _connection(flags, pid, direction, local, remote))


def tcp_connect_request(id, local=_LOCAL, remote=_REMOTE, pid=0, direction=Direction.OUT, flags=FILTER):
    return message(TCP_CONNECT_REQUEST, id, _connection(flags, pid, direction, local, remote))


def udp_connect_request(id, local=_LOCAL, remote=_REMOTE, pid=0, direction=Direction.OUT, flags=FILTER):
    return message(UDP_CONNECT_REQUEST, id, _connection(flags, pid, direction, local, remote))


def tcp_receive(id, data):
    return message(TCP_RECEIVE, id, data)


def tcp_send(id, data):
    return message(TCP_SEND, id, data)


def tcp_can_receive(id):
    return message(TCP_CAN_RECEIVE, id)


def tcp_can_send(id):
    return message(TCP_CAN_SEND, id)


def _endpoint(pid, local):
    slot = slot_from_address(local)
    return struct.pack("<IH", pid, int.from_bytes(slot[:2], "little")) + slot


def udp_created(id, local=_LOCAL, pid=0):
    """A UDP socket the driver reports (a 34-byte record)."""
    return message(UDP_CREATED, id, _endpoint(pid, local))


def udp_closed(id, local=_LOCAL, pid=0):
    return message(UDP_CLOSED, id, _endpoint(pid, local))


def _udp_data(code, id, remote, data, flags, options):
    options = bytes(options)
    return message(code, id, struct.pack("<Ii", flags, len(options)) + options + slot_from_address(remote) +
                   bytes(data))


def udp_receive(id, remote, data, flags=0, options=b""):
    """An inbound datagram from remote (host, port), with its options' flags and bytes."""
    return _udp_data(UDP_RECEIVE, id, remote, data, flags, options)


def udp_send(id, remote, data, flags=0, options=b""):
    return _udp_data(UDP_SEND, id, remote, data, flags, options)


def udp_can_receive(id):
    return message(UDP_CAN_RECEIVE, id)


def udp_can_send(id):
    return message(UDP_CAN_SEND, id)


# ------------------------------------------------------------------------------ pytest

try:
    import pytest
except ImportError:  # the module serves without pytest; only the fixture needs it
    pytest = None

if pytest is not None:
    @pytest.fixture
    def zorv_driver():
        """A DriverDouble for the driver "zorvtest" in a fresh host root; the library is freed
        and the double closed after the test. zorvapi.init(zorv_driver.name, handler)."""
        import zorvapi
        root = HostRoot()
        driver = None
        try:
            driver = DriverDouble("zorvtest")
            yield driver
        finally:
            zorvapi.free()
            if driver is not None:
                driver.close()
            root.close()


__all__ = [
    "DriverDouble", "HostRoot", "WriteRule", "AddressAnswer", "OwnerAnswer", "Request", "ReplayReport", "load_kit", "LIMIT",
    "message", "raw_message", "batch", "tcp_connected", "tcp_closed", "tcp_connect_request", "udp_connect_request",
    "tcp_receive", "tcp_send", "tcp_can_receive", "tcp_can_send", "udp_created", "udp_closed", "udp_receive",
    "udp_send", "udp_can_receive", "udp_can_send", "QUERY_TCP_ADDRESS", "QUERY_OWNER", "AF_INET", "AF_INET6",
]
