"""TLS interception (the component zorvapi_tls, docs/tls.md) for a zorvapi.Handler.

    from zorvapi import tls

    class Upper(zorvapi.Handler):
        def on_tcp_receive(self, id, data):
            return data.replace(b"hello", b"HELLO")     # plaintext of what is decrypted

    with tls.attach("zorvnet", Upper(), ca_folder="/var/lib/myfilter/ca") as interceptor:
        print("clients are to trust", interceptor.ca_certificate)

While it is attached, the handler's data methods get the plaintext of the connections the
component decrypts, what they return is encrypted toward that side, and zorvapi.tcp_post_send,
tcp_post_receive, tcp_close, tcp_suspend, tcp_resume and tcp_disable_filtering go through the
component. Every other connection reaches the handler untouched. The library file is
$ZORVAPI_TLS_LIBRARY, else libzorvapi_tls.so beside the zorvapi library in use, else the
installed one.
"""

import ctypes
import ctypes.util
import contextlib
import os
import threading

import zorvapi
from zorvapi import _native

__all__ = ["attach", "Interceptor", "Event", "DECRYPTED", "NOT_TLS", "DECLINED", "CLIENT_REJECTED",
           "PASSED_PINNED", "UPSTREAM_REFUSED", "UPSTREAM_UNVERIFIED", "PASSED_UNVERIFIED", "FAILED"]

(DECRYPTED, NOT_TLS, DECLINED, CLIENT_REJECTED, PASSED_PINNED, UPSTREAM_REFUSED, UPSTREAM_UNVERIFIED,
 PASSED_UNVERIFIED, FAILED) = range(9)


class Event:
    """What the component decided for a connection (notice: one of the constants above)."""

    def __init__(self, notice, id, server_name, pid, detail):
        self.notice, self.id, self.server_name, self.pid, self.detail = notice, id, server_name, pid, detail

    def __repr__(self):
        return f"Event({self.notice}, id={self.id}, server_name={self.server_name!r}, detail={self.detail!r})"


class _EventStruct(ctypes.Structure):
    _fields_ = [("notice", ctypes.c_int), ("id", ctypes.c_ulonglong), ("serverName", ctypes.c_char_p),
                ("processId", ctypes.c_uint), ("detail", ctypes.c_char_p)]


_KEY_LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
_INTERCEPT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_ulonglong, ctypes.c_char_p,
                              ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, ctypes.c_uint)
_NOTIFY = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_EventStruct))


class _OptionsStruct(ctypes.Structure):
    _fields_ = [("caFolder", ctypes.c_char_p), ("upstreamCaFile", ctypes.c_char_p), ("passUnverified", ctypes.c_int),
                ("pinnedMs", ctypes.c_ulonglong), ("leafCacheSize", ctypes.c_size_t), ("keyLogFile", ctypes.c_char_p),
                ("context", ctypes.c_void_p), ("keyLog", _KEY_LOG), ("intercept", _INTERCEPT), ("notify", _NOTIFY),
                ("cryptoThreads", ctypes.c_size_t)]


_S = ctypes.c_int
_P = ctypes.c_void_p
_FUNCTIONS = {
    "zorvtls_create": (_P, [ctypes.POINTER(_native.HandlerStruct), ctypes.POINTER(_OptionsStruct), ctypes.c_char_p,
                            ctypes.c_size_t]),
    "zorvtls_destroy": (None, [_P]),
    "zorvtls_init": (_S, [_P, ctypes.c_char_p]),
    "zorvtls_tcpPostSend": (_S, [_P, ctypes.c_ulonglong, ctypes.c_char_p, ctypes.c_int]),
    "zorvtls_tcpPostReceive": (_S, [_P, ctypes.c_ulonglong, ctypes.c_char_p, ctypes.c_int]),
    "zorvtls_tcpClose": (_S, [_P, ctypes.c_ulonglong]),
    "zorvtls_tcpSetConnectionState": (_S, [_P, ctypes.c_ulonglong, ctypes.c_int]),
    "zorvtls_tcpDisableFiltering": (_S, [_P, ctypes.c_ulonglong]),
    "zorvtls_disableFiltering": (_S, [_P]),
    "zorvtls_decrypted": (ctypes.c_int, [_P, ctypes.c_ulonglong]),
    "zorvtls_caCertificatePath": (ctypes.c_char_p, [_P]),
}

_library = None
_library_lock = threading.Lock()


def _load():
    global _library
    with _library_lock:
        if _library is not None:
            return _library
        core = zorvapi.load()
        names = []
        if os.environ.get("ZORVAPI_TLS_LIBRARY"):
            names.append(os.environ["ZORVAPI_TLS_LIBRARY"])
        else:
            core_path = getattr(core, "_name", "") or ""
            if os.path.sep in core_path:
                names.append(os.path.join(os.path.dirname(core_path), "libzorvapi_tls.so"))
            found = ctypes.util.find_library("zorvapi_tls")
            names += [n for n in (found, "libzorvapi_tls.so.0", "libzorvapi_tls.so") if n]
        errors = []
        for name in names:
            try:
                library = ctypes.CDLL(name)
                break
            except OSError as error:
                errors.append(f"{name}: {error}")
        else:
            raise OSError("zorvapi_tls library not found (set ZORVAPI_TLS_LIBRARY): " + "; ".join(errors))
        for function, (restype, argtypes) in _FUNCTIONS.items():
            f = getattr(library, function)
            f.restype, f.argtypes = restype, argtypes
        _library = library
        return library


class _Route:
    """The TCP calls of zorvapi, bound to one component."""

    def __init__(self, library, tls):
        self.zorvapi_tcpPostSend = lambda id, data, n: library.zorvtls_tcpPostSend(tls, id, data, n)
        self.zorvapi_tcpPostReceive = lambda id, data, n: library.zorvtls_tcpPostReceive(tls, id, data, n)
        self.zorvapi_tcpClose = lambda id: library.zorvtls_tcpClose(tls, id)
        self.zorvapi_tcpSetConnectionState = lambda id, s: library.zorvtls_tcpSetConnectionState(tls, id, s)
        self.zorvapi_tcpDisableFiltering = lambda id: library.zorvtls_tcpDisableFiltering(tls, id)


class Interceptor:
    """The component in use: made by attach (or init) and freed by it."""

    def __init__(self, handle, library, callbacks):
        self._handle, self._library, self._callbacks = handle, library, callbacks

    @property
    def ca_certificate(self):
        """The CA certificate clients are to trust."""
        return self._library.zorvtls_caCertificatePath(self._handle).decode()

    def decrypted(self, id):
        return bool(self._library.zorvtls_decrypted(self._handle, id))

    def disable_filtering(self):
        """Releases every connection; decrypted ones go on being relayed without callbacks."""
        zorvapi._call("disable_filtering", self._library.zorvtls_disableFiltering, self._handle)


def init(driver, handler, ca_folder, upstream_ca=None, pass_unverified=False, pinned_ms=0, leaf_cache_size=0,
         key_log_file=None, key_log=None, intercept=None, notify=None, crypto_threads=0):
    """Opens the driver with the component in front of handler (see the module's text).
    crypto_threads: the threads that do the TLS work (0: half the cores, at most 8); the
    handler's callbacks for decrypted connections come from them, one at a time.
    intercept(id, server_name, alpn, pid) -> bool decides on each ClientHello (the ALPN
    protocols are the client's bytes as str, with bytes that are not UTF-8 as surrogate escapes:
    p.encode(errors="surrogateescape") gives them back); notify(Event) hears every decision;
    key_log(line) gets the TLS secrets (as key_log_file does)."""
    if not isinstance(handler, zorvapi.Handler):
        raise TypeError("handler must be a zorvapi.Handler")
    library = _load()

    def on_key_log(_, line):
        try:
            key_log(line.decode())
        except BaseException:
            zorvapi._report("key_log")

    def on_intercept(_, id, name, alpn, count, pid):
        try:
            # The client chooses these bytes: any of them must reach intercept, which a decoding
            # error would skip (and so pass the connection through undecided).
            protocols = [alpn[i].decode(errors="surrogateescape") for i in range(count)]
            return 1 if intercept(id, name.decode(), protocols, pid) else 0
        except BaseException:
            zorvapi._report("intercept")
            return 0

    def on_notify(_, event):
        try:
            e = event.contents
            notify(Event(e.notice, e.id, e.serverName.decode(), e.processId, e.detail.decode()))
        except BaseException:
            zorvapi._report("notify")

    callbacks = (_KEY_LOG(on_key_log) if key_log else _KEY_LOG(),
                 _INTERCEPT(on_intercept) if intercept else _INTERCEPT(),
                 _NOTIFY(on_notify) if notify else _NOTIFY())
    options = _OptionsStruct(os.fsencode(ca_folder), os.fsencode(upstream_ca) if upstream_ca else None,
                             1 if pass_unverified else 0, pinned_ms, leaf_cache_size,
                             os.fsencode(key_log_file) if key_log_file else None, None, *callbacks,
                             crypto_threads)
    made = []

    def open_through_component(name, table):
        # Under zorvapi's init lock, in place of zorvapi_init: the component copies the table.
        error = ctypes.create_string_buffer(512)
        handle = library.zorvtls_create(table, ctypes.byref(options), error, len(error))
        if not handle:
            raise zorvapi.Failed(f"init({driver!r}): {error.value.decode(errors='replace')}")
        zorvapi._tcp_route = _Route(library, handle)
        status = library.zorvtls_init(handle, name)
        if status != 0:
            zorvapi._tcp_route = None
            library.zorvtls_destroy(handle)
        else:
            made.append(handle)
        return status

    if zorvapi.is_open():
        raise zorvapi.Failed("the library is open already")
    zorvapi._init(driver, handler, open_through_component)
    return Interceptor(made[0], library, callbacks)


def free(interceptor):
    """Frees the library, then the component."""
    zorvapi.free()
    with zorvapi._init_lock:
        zorvapi._tcp_route = None
    if interceptor._handle:
        interceptor._library.zorvtls_destroy(interceptor._handle)
        interceptor._handle = None


@contextlib.contextmanager
def attach(driver, handler, ca_folder, **options):
    """with attach(driver, handler, ca_folder, ...) as interceptor: filters with TLS decrypted
    while the block runs; frees the library and the component when it ends."""
    interceptor = init(driver, handler, ca_folder, **options)
    try:
        yield interceptor
    finally:
        free(interceptor)
