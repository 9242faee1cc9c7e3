"""The C interface of the library (zorvapi_c.h), declared for ctypes."""

import ctypes
import ctypes.util
import os
import sys

ADDRESS_SLOT = 28
NOT_OPEN_COUNT = 4294967293

u64 = ctypes.c_ulonglong
ptr = ctypes.c_void_p  # data and records arrive as addresses: no implicit conversion to bytes

CALLBACKS = (
    # (field, argument types after the context)
    ("onThreadStart", ()),
    ("onThreadEnd", ()),
    ("onTcpConnectRequest", (u64, ptr)),
    ("onTcpConnected", (u64, ptr)),
    ("onTcpClosed", (u64, ptr)),
    ("onTcpReceive", (u64, ptr, ctypes.c_int)),
    ("onTcpSend", (u64, ptr, ctypes.c_int)),
    ("onTcpCanReceive", (u64,)),
    ("onTcpCanSend", (u64,)),
    ("onUdpCreated", (u64, ptr)),
    ("onUdpConnectRequest", (u64, ptr)),
    ("onUdpClosed", (u64, ptr)),
    ("onUdpReceive", (u64, ptr, ptr, ctypes.c_int, ptr)),
    ("onUdpSend", (u64, ptr, ptr, ctypes.c_int, ptr)),
    ("onUdpCanReceive", (u64,)),
    ("onUdpCanSend", (u64,)),
)

# The function pointer type of each callback field. On 64-bit Windows and on Linux there is one
# C calling convention, which CFUNCTYPE uses.
CALLBACK_TYPES = {name: ctypes.CFUNCTYPE(None, ptr, *args) for name, args in CALLBACKS}


class HandlerStruct(ctypes.Structure):
    _fields_ = [("context", ptr)] + [(name, CALLBACK_TYPES[name]) for name, _ in CALLBACKS]


OWNER_RECORD_SIZE = 4168  # zorvapi_owner (zorvapi_owner.h)

LOG_HANDLER_TYPE = ctypes.CFUNCTYPE(None, ptr, ctypes.c_int, ctypes.c_char_p)

_S = ctypes.c_int  # zorvapi_status
_FUNCTIONS = {
    "zorvapi_init": (_S, [ctypes.c_char_p, ctypes.POINTER(HandlerStruct)]),
    "zorvapi_free": (None, []),
    "zorvapi_registerDriver": (_S, [ctypes.c_char_p]),
    "zorvapi_unRegisterDriver": (_S, [ctypes.c_char_p]),
    "zorvapi_tcpPostSend": (_S, [u64, ctypes.c_char_p, ctypes.c_int]),
    "zorvapi_tcpPostReceive": (_S, [u64, ctypes.c_char_p, ctypes.c_int]),
    "zorvapi_tcpClose": (_S, [u64]),
    "zorvapi_tcpSetConnectionState": (_S, [u64, ctypes.c_int]),
    "zorvapi_tcpDisableFiltering": (_S, [u64]),
    "zorvapi_tcpSetSockOpt": (_S, [u64, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "zorvapi_udpPostSend": (_S, [u64, ptr, ctypes.c_char_p, ctypes.c_int, ptr]),
    "zorvapi_udpPostReceive": (_S, [u64, ptr, ctypes.c_char_p, ctypes.c_int, ptr]),
    "zorvapi_udpSetConnectionState": (_S, [u64, ctypes.c_int]),
    "zorvapi_udpDisableFiltering": (_S, [u64]),
    "zorvapi_addRule": (_S, [ctypes.c_char_p, ctypes.c_int]),
    "zorvapi_deleteRules": (_S, []),
    "zorvapi_disableFiltering": (_S, []),
    "zorvapi_getConnCount": (ctypes.c_uint, []),
    "zorvapi_setTCPTimeout": (ctypes.c_uint, [ctypes.c_uint]),
    "zorvapi_setLogHandler": (None, [LOG_HANDLER_TYPE, ptr, ctypes.c_int]),
    "zorvapi_queryOwner": (_S, [u64, ctypes.c_int, ptr]),
}


def installed_beside(name):
    """The file the install recorded in _paths under name (a path relative to this package),
    when the package was installed with the library and the file is there; else None."""
    try:
        from . import _paths
    except ImportError:
        return None
    relative = getattr(_paths, name, None)
    if not relative:
        return None
    path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), relative))
    return path if os.path.exists(path) else None


def _candidates():
    beside = installed_beside("LIBRARY")
    if beside:
        yield beside
    if sys.platform == "win32":
        yield "zorvapi.dll"
        return
    found = ctypes.util.find_library("zorvapi")
    if found:
        yield found
    yield "libzorvapi.so.0"
    yield "libzorvapi.so"


def open_library(path=None):
    """The library at path, else at $ZORVAPI_LIBRARY, else the one installed beside the package,
    else the installed one."""
    names = [path] if path else ([os.environ["ZORVAPI_LIBRARY"]] if os.environ.get("ZORVAPI_LIBRARY") else
                                 list(_candidates()))
    errors = []
    for name in names:
        try:
            library = ctypes.CDLL(name)
            break
        except OSError as error:
            errors.append(f"{name}: {error}")
    else:
        raise OSError("zorvapi library not found (set ZORVAPI_LIBRARY to its path): " + "; ".join(errors))
    for function, (restype, argtypes) in _FUNCTIONS.items():
        f = getattr(library, function)
        f.restype = restype
        f.argtypes = argtypes
    return library
