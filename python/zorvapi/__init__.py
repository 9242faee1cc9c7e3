"""Filter network traffic through a zorvapi driver.

Subclass Handler, override the events you want, and run it:

    class Logger(zorvapi.Handler):
        def on_tcp_connected(self, connection):
            print(connection.pid, connection.local, connection.remote)

    with zorvapi.attach("zorvnet", Logger()):
        ...

Callbacks run on the library's reader thread, one at a time. A callback may call every
function of this module but free(); an exception it raises is logged (logger "zorvapi") and
the event counts as handled.
"""

import atexit
import ctypes
import contextlib
import logging
import threading

from . import _native
from ._records import (AF_INET, AF_INET6, BLOCK, FILTER, NO_RELEASE, ConnectRequest, Connection, Direction,
                       Endpoint, Rule, UdpOptions, address_from_slot, slot_from_address)

__all__ = [
    "Handler", "attach", "init", "free", "load", "is_open",
    "Connection", "ConnectRequest", "Endpoint", "UdpOptions", "Rule", "Direction",
    "Error", "Failed", "NoSuchConnection", "NotOpen", "WriteError",
    "tcp_post_send", "tcp_post_receive", "tcp_close", "tcp_suspend", "tcp_resume", "tcp_disable_filtering",
    "tcp_set_sockopt", "udp_post_send", "udp_post_receive", "udp_suspend", "udp_resume", "udp_disable_filtering",
    "add_rule", "delete_rules", "disable_filtering", "connection_count", "set_tcp_timeout",
    "register_driver", "unregister_driver", "set_log_handler", "log_to_logging",
    "LOG_OFF", "LOG_ERROR", "LOG_WARNING", "LOG_INFO", "LOG_DEBUG",
    "FILTER", "BLOCK", "NO_RELEASE", "AF_INET", "AF_INET6",
]

log = logging.getLogger("zorvapi")


# ------------------------------------------------------------------------------ statuses

class Error(Exception):
    """A call the library refused; status is its status code."""
    status = -1


class Failed(Error):
    """Bad argument, out of memory, or the device request failed."""
    status = -1


class NoSuchConnection(Error, KeyError):
    """The connection id is not (or no longer) known."""
    status = -2

    def __str__(self):
        return Exception.__str__(self)


class NotOpen(Error):
    """The library is not open: init has not succeeded, or free ran."""
    status = -3


class WriteError(Error):
    """The driver refused the request at once."""
    status = -4


_ERRORS = {cls.status: cls for cls in (Failed, NoSuchConnection, NotOpen, WriteError)}


def _check(status, what):
    if status != 0:
        raise _ERRORS.get(status, Error)(f"{what}: status {status}")


# ------------------------------------------------------------------------------ the library

_library = None
_library_lock = threading.Lock()


def load(path=None):
    """Loads the library: path, else $ZORVAPI_LIBRARY, else the installed libzorvapi.so or
    zorvapi.dll. Called by the first function that needs it; call it first to choose the file."""
    global _library
    with _library_lock:
        if _library is None:
            _library = _native.open_library(path)
        return _library


def _lib():
    return _library if _library is not None else load()


def _bytes(data):
    return data if isinstance(data, bytes) else bytes(data)


# ------------------------------------------------------------------------------ the handler

class Handler:
    """The application's callbacks. Every method has a default: data methods pass the data on
    unchanged, the rest do nothing. A data method returns the bytes to post on (changed or
    not; b"" passes an end of stream on), or None to post nothing itself. Methods not
    overridden cost nothing: the library handles those events without entering Python."""

    def on_thread_start(self):
        pass

    def on_thread_end(self):
        pass

    def on_tcp_connect_request(self, request):
        """request is a ConnectRequest: set request.redirect, .block or .filter, or return a
        dict of them. Left as it is, the connection goes ahead, filtered."""

    def on_tcp_connected(self, connection):
        pass

    def on_tcp_closed(self, connection):
        pass

    def on_tcp_receive(self, id, data):
        """Inbound data, toward the local application."""
        return data

    def on_tcp_send(self, id, data):
        """Outbound data, toward the peer."""
        return data

    def on_tcp_can_receive(self, id):
        pass

    def on_tcp_can_send(self, id):
        pass

    def on_udp_created(self, endpoint):
        pass

    def on_udp_connect_request(self, request):
        """As on_tcp_connect_request."""

    def on_udp_closed(self, endpoint):
        pass

    def on_udp_receive(self, id, remote, data, options):
        """An inbound datagram from remote (host, port); the returned bytes are delivered."""
        return data

    def on_udp_send(self, id, remote, data, options):
        """An outbound datagram to remote (host, port); the returned bytes are sent."""
        return data

    def on_udp_can_receive(self, id):
        pass

    def on_udp_can_send(self, id):
        pass


_handler = None  # the Handler in use; written only while the library is closed
_init_lock = threading.Lock()


def _report(event):
    log.exception("exception in %s; the event counts as handled", event)


def _answer_request(method, id, pointer):
    raw = ctypes.string_at(pointer, 67)
    request = ConnectRequest(id, raw)
    answer = method(request)
    if isinstance(answer, dict):
        for key, value in answer.items():
            if key not in ("redirect", "block", "filter"):
                raise TypeError(f"a connect answer has no {key!r}")
            setattr(request, key, value)
    ctypes.memmove(pointer, request.answer(raw), 67)


def _options(pointer):
    if not pointer:
        return UdpOptions()
    flags, length = ctypes.cast(pointer, ctypes.POINTER(ctypes.c_uint32 * 2)).contents
    if length > 0x7FFFFFFF:
        length = 0
    return UdpOptions(flags, ctypes.string_at(pointer + 8, length) if length else b"")


def _make_callbacks():
    """One trampoline per callback field, each calling the method of the handler in use."""

    def no_argument(method_name):
        def trampoline(_):
            try:
                getattr(_handler, method_name)()
            except BaseException:
                _report(method_name)
        return trampoline

    def connect_request(method_name):
        def trampoline(_, id, pointer):
            try:
                _answer_request(getattr(_handler, method_name), id, pointer)
            except BaseException:
                _report(method_name)
        return trampoline

    def record(method_name, kind, size):
        """A callback handing the handler a copy of the record the library points at."""
        def trampoline(_, id, pointer):
            try:
                getattr(_handler, method_name)(kind(id, ctypes.string_at(pointer, size)))
            except BaseException:
                _report(method_name)
        return trampoline

    def tcp_data(method_name, post):
        def trampoline(_, id, buf, length):
            try:
                data = ctypes.string_at(buf, length) if length > 0 and buf else b""
                out = getattr(_handler, method_name)(id, data)
                if out is not None:
                    post(id, out)
            except BaseException:
                _report(method_name)
        return trampoline

    def simple(method_name):
        def trampoline(_, id):
            try:
                getattr(_handler, method_name)(id)
            except BaseException:
                _report(method_name)
        return trampoline

    def udp_data(method_name, native_post):
        def trampoline(_, id, remote, buf, length, options):
            try:
                data = ctypes.string_at(buf, length) if length > 0 and buf else b""
                address = address_from_slot(ctypes.string_at(remote, 28)) if remote else None
                out = getattr(_handler, method_name)(id, address, data, _options(options))
                if out is not None:
                    out = _bytes(out)
                    # The datagram goes on to the same address with the same options.
                    _check(native_post(id, remote, out, len(out), options), method_name)
            except BaseException:
                _report(method_name)
        return trampoline

    lib = _lib()
    functions = {
        "onThreadStart": no_argument("on_thread_start"),
        "onThreadEnd": no_argument("on_thread_end"),
        "onTcpConnectRequest": connect_request("on_tcp_connect_request"),
        "onTcpConnected": record("on_tcp_connected", Connection, 67),
        "onTcpClosed": record("on_tcp_closed", Connection, 67),
        "onTcpReceive": tcp_data("on_tcp_receive", tcp_post_receive),
        "onTcpSend": tcp_data("on_tcp_send", tcp_post_send),
        "onTcpCanReceive": simple("on_tcp_can_receive"),
        "onTcpCanSend": simple("on_tcp_can_send"),
        "onUdpCreated": record("on_udp_created", Endpoint, 34),
        "onUdpConnectRequest": connect_request("on_udp_connect_request"),
        "onUdpClosed": record("on_udp_closed", Endpoint, 34),
        "onUdpReceive": udp_data("on_udp_receive", lib.zorvapi_udpPostReceive),
        "onUdpSend": udp_data("on_udp_send", lib.zorvapi_udpPostSend),
        "onUdpCanReceive": simple("on_udp_can_receive"),
        "onUdpCanSend": simple("on_udp_can_send"),
    }
    return {name: _native.CALLBACK_TYPES[name](function) for name, function in functions.items()}


# The method each callback field calls, to leave the field null when it is not overridden.
_METHODS = {
    "onThreadStart": "on_thread_start", "onThreadEnd": "on_thread_end",
    "onTcpConnectRequest": "on_tcp_connect_request", "onTcpConnected": "on_tcp_connected",
    "onTcpClosed": "on_tcp_closed", "onTcpReceive": "on_tcp_receive", "onTcpSend": "on_tcp_send",
    "onTcpCanReceive": "on_tcp_can_receive", "onTcpCanSend": "on_tcp_can_send",
    "onUdpCreated": "on_udp_created", "onUdpConnectRequest": "on_udp_connect_request",
    "onUdpClosed": "on_udp_closed", "onUdpReceive": "on_udp_receive", "onUdpSend": "on_udp_send",
    "onUdpCanReceive": "on_udp_can_receive", "onUdpCanSend": "on_udp_can_send",
}
_callbacks = None  # kept alive for as long as the module: the library may call them at any time


def _handler_table(handler):
    """The callback table for handler: a field only for each method it overrides. The caller
    holds _init_lock."""
    global _callbacks
    if _callbacks is None:
        _callbacks = _make_callbacks()
    table = _native.HandlerStruct()
    for field, method in _METHODS.items():
        if getattr(type(handler), method) is not getattr(Handler, method):
            setattr(table, field, _callbacks[field])
    return table


def is_open():
    return _lib().zorvapi_getConnCount() != _native.NOT_OPEN_COUNT


def init(driver, handler):
    """Opens the driver (installing and starting its service once if needed) and starts
    delivering events to handler. While open, a further init keeps the handler in use."""
    global _handler
    if not isinstance(handler, Handler):
        raise TypeError("handler must be a zorvapi.Handler")
    lib = _lib()
    with _init_lock:
        if is_open():
            return
        table = _handler_table(handler)
        _handler = handler
        status = lib.zorvapi_init(driver.encode() if isinstance(driver, str) else driver, ctypes.byref(table))
        if status != 0:
            _handler = None
            _check(status, f"init({driver!r})")


def free():
    """Stops event delivery and closes the driver. Any thread but the reader thread, any number
    of times; the GIL is released while the library waits for its reader thread."""
    global _handler
    if _library is None:
        return
    _library.zorvapi_free()
    with _init_lock:
        if not is_open():
            _handler = None


@contextlib.contextmanager
def attach(driver, handler):
    """with attach(driver, handler): filters while the block runs and frees the library when
    it ends, also on an exception or Ctrl-C."""
    init(driver, handler)
    try:
        yield handler
    finally:
        free()


# Open at interpreter exit: free before the interpreter goes, so that no callback starts late.
atexit.register(free)


# ------------------------------------------------------------------------------ the functions

# While a component stands between the library and the handler (zorvapi.tls), the TCP calls
# go through it: it decrypts and encrypts what it intercepts and passes the rest on.
_tcp_route = None


def _tcp(function):
    route = _tcp_route
    return getattr(route, function) if route is not None else getattr(_lib(), function)


def tcp_post_send(id, data):
    data = _bytes(data)
    _check(_tcp("zorvapi_tcpPostSend")(id, data, len(data)), "tcp_post_send")


def tcp_post_receive(id, data):
    data = _bytes(data)
    _check(_tcp("zorvapi_tcpPostReceive")(id, data, len(data)), "tcp_post_receive")


def tcp_close(id):
    _check(_tcp("zorvapi_tcpClose")(id), "tcp_close")


def tcp_suspend(id):
    _check(_tcp("zorvapi_tcpSetConnectionState")(id, 1), "tcp_suspend")


def tcp_resume(id):
    _check(_tcp("zorvapi_tcpSetConnectionState")(id, 0), "tcp_resume")


def tcp_disable_filtering(id):
    _check(_tcp("zorvapi_tcpDisableFiltering")(id), "tcp_disable_filtering")


def tcp_set_sockopt(id, option, value):
    """value: an int (4 bytes, little-endian) or the option's bytes."""
    raw = value.to_bytes(4, "little", signed=value < 0) if isinstance(value, int) else _bytes(value)
    _check(_lib().zorvapi_tcpSetSockOpt(id, option, raw, len(raw)), "tcp_set_sockopt")


def _udp_post(function, what, id, remote, data, options):
    data = _bytes(data)
    slot = slot_from_address(remote)
    raw_options = options.to_bytes() if options is not None else None
    _check(function(id, slot, data, len(data), raw_options), what)


def udp_post_send(id, remote, data, options=None):
    """Sends a datagram to remote ((host, port) or a 28-byte slot) on socket id."""
    _udp_post(_lib().zorvapi_udpPostSend, "udp_post_send", id, remote, data, options)


def udp_post_receive(id, remote, data, options=None):
    """Delivers a datagram from remote to socket id."""
    _udp_post(_lib().zorvapi_udpPostReceive, "udp_post_receive", id, remote, data, options)


def udp_suspend(id):
    _check(_lib().zorvapi_udpSetConnectionState(id, 1), "udp_suspend")


def udp_resume(id):
    _check(_lib().zorvapi_udpSetConnectionState(id, 0), "udp_resume")


def udp_disable_filtering(id):
    _check(_lib().zorvapi_udpDisableFiltering(id), "udp_disable_filtering")


def add_rule(rule, first=False):
    """Adds a Rule after the driver's rules, or before them with first=True."""
    raw = rule.to_bytes() if isinstance(rule, Rule) else _bytes(rule)
    if len(raw) != 83:
        raise ValueError("a rule is 83 bytes")
    _check(_lib().zorvapi_addRule(raw, 1 if first else 0), "add_rule")


def delete_rules():
    _check(_lib().zorvapi_deleteRules(), "delete_rules")


def disable_filtering():
    """Deletes every rule and releases every connection; waits at most 30 s for the TCP ones."""
    _check(_lib().zorvapi_disableFiltering(), "disable_filtering")


def connection_count():
    count = _lib().zorvapi_getConnCount()
    if count == _native.NOT_OPEN_COUNT:
        raise NotOpen("connection_count: the library is not open")
    return count


def set_tcp_timeout(ms):
    """Sets the idle timeout of filtered TCP connections (0: never); returns the previous one."""
    return _lib().zorvapi_setTCPTimeout(ms)


def register_driver(name):
    _check(_lib().zorvapi_registerDriver(name.encode()), f"register_driver({name!r})")


def unregister_driver(name):
    _check(_lib().zorvapi_unRegisterDriver(name.encode()), f"unregister_driver({name!r})")


# ------------------------------------------------------------------------------ diagnostics

LOG_OFF, LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG = 0, 1, 2, 3, 4

_log_function = None  # the Python callable in use, called by the one trampoline below
_log_trampoline = None


def _on_log(_, level, message):
    function = _log_function
    if function is None:
        return
    try:
        function(level, message.decode("utf-8", "replace") if message else "")
    except BaseException:
        _report("the log handler")


def set_log_handler(function, level=LOG_WARNING):
    """function(level, message) receives the library's diagnostics (why a step failed) of level
    and the more severe ones; None, or LOG_OFF, turns them off. It runs on the thread whose call
    failed, possibly with the library's lock held: it must not call this module's functions."""
    global _log_function, _log_trampoline
    lib = _lib()
    if _log_trampoline is None:
        _log_trampoline = _native.LOG_HANDLER_TYPE(_on_log)  # kept for the life of the module
    _log_function = function
    if function is None or level == LOG_OFF:
        lib.zorvapi_setLogHandler(_native.LOG_HANDLER_TYPE(), None, LOG_OFF)
    else:
        lib.zorvapi_setLogHandler(_log_trampoline, None, level)


_LOGGING_LEVELS = {LOG_ERROR: logging.ERROR, LOG_WARNING: logging.WARNING, LOG_INFO: logging.INFO,
                   LOG_DEBUG: logging.DEBUG}


def log_to_logging(level=LOG_WARNING):
    """Sends the library's diagnostics to the logging logger "zorvapi" at the matching levels."""
    set_log_handler(lambda lvl, message: log.log(_LOGGING_LEVELS.get(lvl, logging.DEBUG), "%s", message), level)
