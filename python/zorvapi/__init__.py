"""Filter network traffic through a zorvapi driver.

Subclass Handler, override the events you want, and run it:

    class Logger(zorvapi.Handler):
        def on_tcp_connected(self, connection):
            print(connection.pid, connection.local, connection.remote)

    with zorvapi.attach("zorvnet", Logger()):
        ...

Callbacks run on the library's reader thread, one at a time. A callback may call every
function of this module but free() (which raises there); an exception it raises is logged
(logger "zorvapi") and the event counts as handled.
"""

import atexit
import ctypes
import contextlib
import logging
import os
import threading

from . import _native
from ._records import (AF_INET, AF_INET6, BLOCK, FILTER, NO_RELEASE, ConnectRequest, Connection, Direction,
                       Endpoint, Owner, Rule, UdpOptions, address_from_slot, slot_from_address)

__version__ = "0.1.0"

__all__ = [
    "Handler", "attach", "init", "free", "load", "is_open",
    "Connection", "ConnectRequest", "Endpoint", "UdpOptions", "Rule", "Direction", "Owner", "query_owner",
    "Error", "Failed", "NoSuchConnection", "NotOpen", "DriverGone", "WriteError",
    "tcp_post_send", "tcp_post_receive", "tcp_close", "tcp_suspend", "tcp_resume", "tcp_disable_filtering",
    "tcp_set_sockopt", "udp_post_send", "udp_post_receive", "udp_suspend", "udp_resume", "udp_disable_filtering",
    "add_rule", "delete_rules", "disable_filtering", "connection_count", "set_tcp_timeout",
    "register_driver", "unregister_driver", "set_log_handler", "log_to_logging",
    "LOG_OFF", "LOG_ERROR", "LOG_WARNING", "LOG_INFO", "LOG_DEBUG",
    "FILTER", "BLOCK", "NO_RELEASE", "AF_INET", "AF_INET6",
]

log = logging.getLogger("zorvapi")

LOG_OFF, LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG = 0, 1, 2, 3, 4


# ------------------------------------------------------------------------------ statuses

class Error(Exception):
    """A call the library refused. status is its status code; reason is what the library
    reported about it (its error-level diagnostics joined by "; "), or None."""
    status = -1

    def __init__(self, message, reason=None, status=None):
        super().__init__(message)
        self.reason = reason
        if status is not None:
            self.status = status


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


class DriverGone(NotOpen):
    """The driver went away while the library was open (it stopped, or dropped the library);
    reason says how. init() opens it again; free() forgets it."""


class WriteError(Error):
    """The driver refused the request at once."""
    status = -4


_ERRORS = {cls.status: cls for cls in (Failed, NoSuchConnection, NotOpen, WriteError)}


def _error(status, what, reasons):
    reason = "; ".join(reasons) if reasons else None
    text = f"{what}: {reason} (status {status})" if reason else f"{what}: status {status}"
    return _ERRORS.get(status, Error)(text, reason, status)


# The library's error-level diagnostics, kept for the exception of the call they belong to: per
# thread (by thread ident, which stays the same across the reader thread's callbacks), for the
# length of that call. Those of the reader thread outside any call say why it ended.
_captures = {}
_reader_errors = []
_READER_ERRORS_KEPT = 8


def _call(what, function, *args):
    """Calls function(*args) of the library; a status other than OK raises, with the reason the
    library reported on this thread during the call."""
    ident = threading.get_ident()
    outer = _captures.get(ident)
    reasons = _captures[ident] = []
    try:
        status = function(*args)
    finally:
        if outer is None:
            _captures.pop(ident, None)
        else:
            _captures[ident] = outer
    if status != 0:
        raise _error(status, what, reasons)


# ------------------------------------------------------------------------------ the library

_library = None
_library_lock = threading.Lock()


def load(path=None):
    """Loads the library: path, else $ZORVAPI_LIBRARY, else the one installed beside this
    package, else the installed libzorvapi.so or zorvapi.dll. Called by the first function that
    needs it; call it first to choose the file."""
    global _library
    with _library_lock:
        if _library is None:
            library = _native.open_library(path)
            _install_log_handler(library)
            _library = library
        return _library


def _lib():
    return _library if _library is not None else load()


def _bytes(data, what):
    """data as bytes, for anything bytes-like; TypeError for anything else (an int is not a size)."""
    if isinstance(data, bytes):
        return data
    try:
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError(f"{what}: data must be bytes-like, not {type(data).__name__}") from None


# ------------------------------------------------------------------------------ the handler

class Handler:
    """The application's callbacks. Every method has a default: data methods pass the data on
    unchanged, the rest do nothing. A data method returns the bytes to post on (changed or
    not; b"" passes an end of stream on), or None to post nothing itself; anything else raises
    TypeError. Methods not overridden cost nothing: the library handles those events without
    entering Python."""

    def on_thread_start(self):
        pass

    def on_thread_end(self):
        pass

    def on_driver_gone(self, reason):
        """The driver went away while the library was open (reason: what the library reported,
        or None). Runs on the reader thread as it ends; from then on is_open() is False and the
        functions raise DriverGone until init() opens the driver again (not from here)."""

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


class _Session:
    """One successful init, and what became of it."""

    __slots__ = ("freeing", "lost")

    def __init__(self):
        self.freeing = False  # free() is stopping the reader: its end is not the driver's
        self.lost = None      # once the session is unusable: what the functions raise


_handler = None       # the Handler of the session, read by every callback
_session = None       # the open session; written under _init_lock
_reader_ident = None  # the reader thread while it runs: free() and init() refuse to run there
_init_lock = threading.Lock()


def _report(event):
    log.exception("exception in %s; the event counts as handled", event)


def _on_reader_thread():
    return _reader_ident is not None and threading.get_ident() == _reader_ident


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


def _returned(out, method_name):
    """What a data method returned, as bytes to post; None for nothing."""
    if out is None or isinstance(out, bytes):
        return out
    try:
        return memoryview(out).tobytes()
    except TypeError:
        raise TypeError(f"{method_name} returned {type(out).__name__}: a data method returns bytes-like data "
                        "or None") from None


def _make_callbacks():
    """One trampoline per callback field, each calling the method of the handler in use."""

    def thread_start(_):
        global _reader_ident
        _reader_ident = threading.get_ident()
        try:
            if _overrides(_handler, "on_thread_start"):
                _handler.on_thread_start()
        except BaseException:
            _report("on_thread_start")

    def thread_end(_):
        global _reader_ident
        handler, session = _handler, _session
        try:
            if _overrides(handler, "on_thread_end"):
                handler.on_thread_end()
        except BaseException:
            _report("on_thread_end")
        if session is not None and not session.freeing and session.lost is None:
            # The reader ends on its own only when the device failed: the driver has gone.
            reason = "; ".join(_reader_errors) or None
            session.lost = lambda what: DriverGone(
                f"{what}: the driver went away" + (f": {reason}" if reason else ""), reason, NotOpen.status)
            try:
                handler.on_driver_gone(reason)
            except BaseException:
                _report("on_driver_gone")
        _reader_ident = None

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

    def tcp_data(method_name, native_post):
        def trampoline(_, id, buf, length):
            try:
                data = ctypes.string_at(buf, length) if length > 0 and buf else b""
                out = _returned(getattr(_handler, method_name)(id, data), method_name)
                if out is not None:
                    _call(method_name, _tcp(native_post), id, out, len(out))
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
                out = _returned(getattr(_handler, method_name)(id, address, data, _options(options)), method_name)
                if out is not None:
                    # The datagram goes on to the same address with the same options.
                    _call(method_name, native_post, id, remote, out, len(out), options)
            except BaseException:
                _report(method_name)
        return trampoline

    lib = _lib()
    functions = {
        "onThreadStart": thread_start,
        "onThreadEnd": thread_end,
        "onTcpConnectRequest": connect_request("on_tcp_connect_request"),
        "onTcpConnected": record("on_tcp_connected", Connection, 67),
        "onTcpClosed": record("on_tcp_closed", Connection, 67),
        "onTcpReceive": tcp_data("on_tcp_receive", "zorvapi_tcpPostReceive"),
        "onTcpSend": tcp_data("on_tcp_send", "zorvapi_tcpPostSend"),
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


def _overrides(handler, method):
    return getattr(type(handler), method) is not getattr(Handler, method)


# The method each callback field calls, to leave the field null when it is not overridden. The
# thread's start and end are always taken: they tell which thread callbacks run on and whether
# the driver went away.
_METHODS = {
    "onTcpConnectRequest": "on_tcp_connect_request", "onTcpConnected": "on_tcp_connected",
    "onTcpClosed": "on_tcp_closed", "onTcpReceive": "on_tcp_receive", "onTcpSend": "on_tcp_send",
    "onTcpCanReceive": "on_tcp_can_receive", "onTcpCanSend": "on_tcp_can_send",
    "onUdpCreated": "on_udp_created", "onUdpConnectRequest": "on_udp_connect_request",
    "onUdpClosed": "on_udp_closed", "onUdpReceive": "on_udp_receive", "onUdpSend": "on_udp_send",
    "onUdpCanReceive": "on_udp_can_receive", "onUdpCanSend": "on_udp_can_send",
}
_callbacks = None  # kept alive for as long as the module: the library may call them at any time


def _library_open():
    return _lib().zorvapi_getConnCount() != _native.NOT_OPEN_COUNT


def is_open():
    """True while the library is open on a driver that is still there."""
    session = _session
    return session is not None and session.lost is None and _library_open()


def _open_call(what, function, *args):
    """_call of a function that needs the driver: raises first when the session is lost."""
    _usable(what)
    _call(what, function, *args)


def _usable(what):
    """Raises what the functions raise once the session is lost (the driver went away, or this
    process is a fork of the one that opened it)."""
    session = _session
    if session is not None and session.lost is not None:
        raise session.lost(what)


def init(driver, handler):
    """Opens the driver (installing and starting its service once if needed) and starts
    delivering events to handler. While open, a further init keeps the handler in use. After
    the driver went away, init opens it again (with this handler)."""
    _init(driver, handler, None)


def _init(driver, handler, opener):
    """init, opening the library with opener(name, table) in place of zorvapi_init (zorvapi.tls
    puts its component in between) when one is given."""
    global _handler, _session, _callbacks
    if not isinstance(handler, Handler):
        raise TypeError("handler must be a zorvapi.Handler")
    name = driver.encode() if isinstance(driver, str) else bytes(driver)
    lib = _lib()
    if _on_reader_thread():
        # Never waits for _init_lock here: its holder may be waiting for this very thread.
        if is_open():
            return
        raise RuntimeError("init() cannot open the driver again from a callback: the reader thread it runs "
                           "on is ending")
    with _init_lock:
        if _forked_from is not None:
            # The library's state here is a copy of the parent's, locks included: never touched.
            raise NotOpen(f"init({driver!r}): the library was open in the process this one was forked from "
                          f"(pid {_forked_from}); a forked child cannot open it", None, NotOpen.status)
        session = _session
        if session is not None:
            if session.lost is None and _library_open():
                return
            session.freeing = True
            lib.zorvapi_free()  # the reader has ended (or is ending): this returns at once
            _session = _handler = None
        if _callbacks is None:
            _callbacks = _make_callbacks()
        table = _native.HandlerStruct()
        table.onThreadStart = _callbacks["onThreadStart"]
        table.onThreadEnd = _callbacks["onThreadEnd"]
        for field, method in _METHODS.items():
            if _overrides(handler, method):
                setattr(table, field, _callbacks[field])
        _reader_errors.clear()
        _handler, _session = handler, _Session()
        try:
            _call(f"init({driver!r})", opener or lib.zorvapi_init, name, ctypes.byref(table))
        except BaseException:
            _session = _handler = None
            raise


def free():
    """Stops event delivery and closes the driver. Any thread but the reader thread (a callback
    that calls it gets RuntimeError), any number of times; the GIL is released while the library
    waits for its reader thread."""
    global _handler, _session
    if _library is None:
        return
    if _on_reader_thread():
        raise RuntimeError("free() called from a callback: it waits for the reader thread, which runs the "
                           "callback; free from another thread")
    if _forked_from is not None:
        # The session is the parent's: its reader thread does not exist here, and its device
        # connection is the parent's to close. It stays lost.
        return
    session = _session
    if session is not None:
        session.freeing = True
    _library.zorvapi_free()
    with _init_lock:
        if _session is session and not _library_open():
            _session = _handler = None


@contextlib.contextmanager
def attach(driver, handler, release=True):
    """with attach(driver, handler): filters while the block runs. When it ends, also on an
    exception or Ctrl-C, every filtered connection is released first (release=False skips
    that), so transfers in flight go on unfiltered, and then the library is freed."""
    init(driver, handler)
    try:
        yield handler
    finally:
        try:
            if release and is_open():
                disable_filtering()
        except Error as error:
            log.warning("not every connection could be released; the rest are cut: %s", error)
        finally:
            free()


def _at_exit():
    """Open at interpreter exit: free before the interpreter goes, so that no callback starts
    late, and take the log trampoline back, so that nothing the library reports later enters
    an interpreter that is gone."""
    try:
        free()
    finally:
        if _library is not None and _forked_from is None:  # a child leaves the parent's state alone
            _library.zorvapi_setLogHandler(_native.LOG_HANDLER_TYPE(), None, LOG_OFF)


atexit.register(_at_exit)


# ------------------------------------------------------------------------------ after a fork

_forked_from = None  # in a forked child: the pid of the process whose library state it inherited


def _after_fork_in_child():
    """A forked child has the library's state but not its reader thread, and shares the parent's
    device connection: it forgets the session (free() returns at once, is_open() is False, the
    functions raise NotOpen) and makes its locks afresh, since another thread may have held
    them at the fork."""
    global _forked_from, _init_lock, _library_lock, _captures, _reader_ident, _session, _handler
    _init_lock = threading.Lock()
    _library_lock = threading.Lock()
    _captures = {}
    _reader_errors.clear()
    _reader_ident = None
    if _session is not None:
        _forked_from = _parent_pid
        pid = _forked_from
        lost = _Session()
        lost.lost = lambda what: NotOpen(f"{what}: the library was opened by the process this one was forked "
                                         f"from (pid {pid})", None, NotOpen.status)
        _session, _handler = lost, None


def _before_fork():
    global _parent_pid
    _parent_pid = os.getpid()


_parent_pid = os.getpid()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_child=_after_fork_in_child)


# ------------------------------------------------------------------------------ the functions

# While a component stands between the library and the handler (zorvapi.tls), the TCP calls
# go through it: it decrypts and encrypts what it intercepts and passes the rest on.
_tcp_route = None


def _tcp(function):
    route = _tcp_route
    return getattr(route, function) if route is not None else getattr(_lib(), function)


def tcp_post_send(id, data):
    data = _bytes(data, "tcp_post_send")
    _open_call("tcp_post_send", _tcp("zorvapi_tcpPostSend"), id, data, len(data))


def tcp_post_receive(id, data):
    data = _bytes(data, "tcp_post_receive")
    _open_call("tcp_post_receive", _tcp("zorvapi_tcpPostReceive"), id, data, len(data))


def tcp_close(id):
    _open_call("tcp_close", _tcp("zorvapi_tcpClose"), id)


def tcp_suspend(id):
    _open_call("tcp_suspend", _tcp("zorvapi_tcpSetConnectionState"), id, 1)


def tcp_resume(id):
    _open_call("tcp_resume", _tcp("zorvapi_tcpSetConnectionState"), id, 0)


def tcp_disable_filtering(id):
    _open_call("tcp_disable_filtering", _tcp("zorvapi_tcpDisableFiltering"), id)


def tcp_set_sockopt(id, option, value):
    """value: an int (4 bytes, little-endian) or the option's bytes."""
    raw = (value.to_bytes(4, "little", signed=value < 0) if isinstance(value, int)
           else _bytes(value, "tcp_set_sockopt"))
    _open_call("tcp_set_sockopt", _lib().zorvapi_tcpSetSockOpt, id, option, raw, len(raw))


def _udp_post(function, what, id, remote, data, options):
    data = _bytes(data, what)
    slot = slot_from_address(remote)
    raw_options = options.to_bytes() if options is not None else None
    _open_call(what, function, id, slot, data, len(data), raw_options)


def udp_post_send(id, remote, data, options=None):
    """Sends a datagram to remote ((host, port) or a 28-byte slot) on socket id."""
    _udp_post(_lib().zorvapi_udpPostSend, "udp_post_send", id, remote, data, options)


def udp_post_receive(id, remote, data, options=None):
    """Delivers a datagram from remote to socket id."""
    _udp_post(_lib().zorvapi_udpPostReceive, "udp_post_receive", id, remote, data, options)


def udp_suspend(id):
    _open_call("udp_suspend", _lib().zorvapi_udpSetConnectionState, id, 1)


def udp_resume(id):
    _open_call("udp_resume", _lib().zorvapi_udpSetConnectionState, id, 0)


def udp_disable_filtering(id):
    _open_call("udp_disable_filtering", _lib().zorvapi_udpDisableFiltering, id)


def query_owner(id, udp=False):
    """Who owns TCP connection id (or UDP socket id, udp=True), as the driver captured it when
    it intercepted it, also after the process exited: an Owner. Any thread, any callback
    (Connection.owner() and Endpoint.owner() call it). NoSuchConnection for an id the library
    does not know, WriteError when the driver does not answer owner queries, Failed when it does
    not know the connection."""
    out = ctypes.create_string_buffer(_native.OWNER_RECORD_SIZE)
    _open_call("query_owner", _lib().zorvapi_queryOwner, id, 1 if udp else 0, out)
    return Owner(out.raw)


def add_rule(rule, first=False):
    """Adds a Rule after the driver's rules, or before them with first=True."""
    raw = rule.to_bytes() if isinstance(rule, Rule) else _bytes(rule, "add_rule")
    if len(raw) != 83:
        raise ValueError("a rule is 83 bytes")
    _open_call("add_rule", _lib().zorvapi_addRule, raw, 1 if first else 0)


def delete_rules():
    _open_call("delete_rules", _lib().zorvapi_deleteRules)


def disable_filtering():
    """Deletes every rule and releases every connection; waits at most 30 s for the TCP ones."""
    _open_call("disable_filtering", _lib().zorvapi_disableFiltering)


def connection_count():
    _usable("connection_count")
    count = _lib().zorvapi_getConnCount()
    if count == _native.NOT_OPEN_COUNT:
        raise NotOpen("connection_count: the library is not open")
    return count


def set_tcp_timeout(ms):
    """Sets the idle timeout of filtered TCP connections (0: never); returns the previous one."""
    return _lib().zorvapi_setTCPTimeout(ms)


def register_driver(name):
    _call(f"register_driver({name!r})", _lib().zorvapi_registerDriver, name.encode())


def unregister_driver(name):
    _call(f"unregister_driver({name!r})", _lib().zorvapi_unRegisterDriver, name.encode())


# ------------------------------------------------------------------------------ diagnostics

# One trampoline receives every diagnostic the library reports at the error level or above the
# level asked for: error-level ones become the reason of the failing call's exception (or of the
# reader thread's end); those of the level asked for also go to the function set here.
_log_function = None
_log_level = LOG_OFF
_log_trampoline = None


def _on_log(_, level, message):
    text = message.decode("utf-8", "replace") if message else ""
    if level <= LOG_ERROR:
        ident = threading.get_ident()
        reasons = _captures.get(ident)
        if reasons is not None:
            reasons.append(text)
        elif ident == _reader_ident:
            _reader_errors.append(text)
            del _reader_errors[:-_READER_ERRORS_KEPT]
    function = _log_function
    if function is None or level > _log_level:
        return
    try:
        function(level, text)
    except BaseException:
        _report("the log handler")


def _install_log_handler(library):
    global _log_trampoline
    if _log_trampoline is None:
        _log_trampoline = _native.LOG_HANDLER_TYPE(_on_log)  # kept for the life of the module
    library.zorvapi_setLogHandler(_log_trampoline, None, max(LOG_ERROR, _log_level))


def set_log_handler(function, level=LOG_WARNING):
    """function(level, message) receives the library's diagnostics (why a step failed) of level
    and the more severe ones; None, or LOG_OFF, turns them off. It runs on the thread whose call
    failed, possibly with the library's lock held: it must not call this module's functions."""
    global _log_function, _log_level
    lib = _lib()
    if function is None or level == LOG_OFF:
        _log_function, _log_level = None, LOG_OFF
    else:
        _log_function, _log_level = function, level
    _install_log_handler(lib)


_LOGGING_LEVELS = {LOG_ERROR: logging.ERROR, LOG_WARNING: logging.WARNING, LOG_INFO: logging.INFO,
                   LOG_DEBUG: logging.DEBUG}


def log_to_logging(level=LOG_WARNING):
    """Sends the library's diagnostics to the logging logger "zorvapi" at the matching levels."""
    set_log_handler(lambda lvl, message: log.log(_LOGGING_LEVELS.get(lvl, logging.DEBUG), "%s", message), level)
