"""The library's records as small Python objects, and address slots both ways."""

import enum
import ipaddress
import os
import struct

AF_INET = 2
AF_INET6 = 23  # the Windows value, which address slots carry on every platform

FILTER = 0x2
BLOCK = 0x4
NO_RELEASE = 0x8


class Direction(enum.IntEnum):
    ANY = 0
    OUT = 1  # the local side connected out (or sent first, UDP)
    IN = 2   # the remote side connected in


def _direction(value):
    try:
        return Direction(value)
    except ValueError:
        return value


def address_from_slot(slot):
    """(host, port) of a 28-byte address slot, IPv4 or IPv6; None for another family."""
    family = int.from_bytes(slot[0:2], "little")
    port = int.from_bytes(slot[2:4], "big")
    if family == AF_INET:
        return (str(ipaddress.IPv4Address(bytes(slot[4:8]))), port)
    if family == AF_INET6:
        return (str(ipaddress.IPv6Address(bytes(slot[8:24]))), port)
    return None


def slot_from_address(address):
    """The 28-byte slot of (host, port) or (host, port, flowinfo, scope_id); a bytes-like of 28
    bytes is taken as a slot already."""
    if isinstance(address, (bytes, bytearray, memoryview)):
        if len(address) != 28:
            raise ValueError("an address slot is 28 bytes")
        return bytes(address)
    host, port = address[0], int(address[1])
    ip = ipaddress.ip_address(host)
    if not 0 <= port <= 0xFFFF:
        raise ValueError(f"port out of range: {port}")
    if ip.version == 4:
        return struct.pack("<H", AF_INET) + port.to_bytes(2, "big") + ip.packed + bytes(20)
    flowinfo = int(address[2]) if len(address) > 2 else 0
    scope = int(address[3]) if len(address) > 3 else 0
    return (struct.pack("<H", AF_INET6) + port.to_bytes(2, "big") + struct.pack("<I", flowinfo) + ip.packed +
            struct.pack("<I", scope))


class Connection:
    """A TCP connection as the driver describes it (onTcpConnected, onTcpClosed)."""

    __slots__ = ("id", "flags", "pid", "direction", "family", "local", "remote")

    def __init__(self, id, raw):
        self.id = id
        self.flags, self.pid, direction, self.family = struct.unpack_from("<IIBH", raw, 0)
        self.direction = _direction(direction)
        self.local = address_from_slot(raw[11:39])
        self.remote = address_from_slot(raw[39:67])

    @property
    def filtered(self):
        return bool(self.flags & FILTER)

    def owner(self):
        """Who owns the connection, as the driver captured it when it intercepted it (an Owner);
        also from on_tcp_connect_request. Raises as the functions do (WriteError: the driver
        does not answer owner queries)."""
        from . import query_owner
        return query_owner(self.id)

    def __repr__(self):
        return (f"Connection(id={self.id}, pid={self.pid}, direction={self.direction!s}, "
                f"local={self.local}, remote={self.remote})")


class ConnectRequest(Connection):
    """A TCP connection or UDP socket that asks to be made. Answer by setting, before the
    callback returns, redirect = (host, port), block = True or filter = False (or by returning
    a dict of them)."""

    __slots__ = ("redirect", "block", "filter")

    def __init__(self, id, raw):
        super().__init__(id, raw)
        self.redirect = None
        self.block = False
        self.filter = bool(self.flags & FILTER)

    def answer(self, raw):
        """The 67 answer bytes: raw as it came with this object's decisions applied."""
        flags = self.flags
        if self.block:
            flags |= BLOCK
        if self.filter:
            flags |= FILTER
        else:
            flags &= ~FILTER
        out = bytearray(raw)
        struct.pack_into("<I", out, 0, flags)
        if self.redirect is not None:
            out[39:67] = slot_from_address(self.redirect)
        return bytes(out)


class Endpoint:
    """A UDP socket as the driver describes it (onUdpCreated, onUdpClosed)."""

    __slots__ = ("id", "pid", "family", "local")

    def __init__(self, id, raw):
        self.id = id
        self.pid, self.family = struct.unpack_from("<IH", raw, 0)
        self.local = address_from_slot(raw[6:34])

    def owner(self):
        """Who owns the socket, as the driver captured it (an Owner)."""
        from . import query_owner
        return query_owner(self.id, udp=True)

    def __repr__(self):
        return f"Endpoint(id={self.id}, pid={self.pid}, local={self.local})"


NO_UID = 0xFFFFFFFF


class Owner:
    """The owner of a connection as the driver captured it: uid (None when not known), pid (0
    when not known), name and exe (str, empty when not known; bytes that are not UTF-8 kept as
    os.fsdecode keeps them). A program sets its own name: only uid and exe say who it is."""

    __slots__ = ("uid", "pid", "name", "exe")

    def __init__(self, raw):
        uid, self.pid = struct.unpack_from("<II", raw, 0)
        self.uid = None if uid == NO_UID else uid
        self.name = os.fsdecode(raw[8:72].split(b"\0", 1)[0])
        self.exe = os.fsdecode(raw[72:4168].split(b"\0", 1)[0])

    def __repr__(self):
        return f"Owner(uid={self.uid}, pid={self.pid}, name={self.name!r}, exe={self.exe!r})"


class UdpOptions:
    """Per-datagram options: a flags word and the option bytes, passed through unchanged."""

    __slots__ = ("flags", "data")

    def __init__(self, flags=0, data=b""):
        self.flags = flags
        self.data = bytes(data)

    def to_bytes(self):
        return struct.pack("<Ii", self.flags, len(self.data)) + self.data

    def __repr__(self):
        return f"UdpOptions(flags={self.flags:#x}, data={self.data!r})"


class Rule:
    """One filtering rule: a zero field (or None) matches anything; action FILTER, BLOCK or 0
    (pass without events). local and remote are networks ("10.0.0.0/8") or addresses."""

    # zorvnet's rules by owner: bits of the first reserved byte.
    OWNER_UID, OWNER_NAME = 0x01, 0x02

    def __init__(self, action=FILTER, protocol=0, direction=Direction.ANY, family=0, pid=0, local=None,
                 local_port=0, remote=None, remote_port=0, uid=None, name=None):
        """uid, name (zorvnet): match the owner's uid exactly (0 is root) in place of pid, and its
        process name exactly (at most 15 bytes, in place of local)."""
        self.action, self.protocol, self.direction, self.family, self.pid = action, protocol, direction, family, pid
        self.local, self.local_port, self.remote, self.remote_port = local, local_port, remote, remote_port
        self.uid, self.name = uid, name
        if name is not None:
            encoded = os.fsencode(name)
            if not 0 < len(encoded) <= 15 or b"\0" in encoded:
                raise ValueError("Rule: name must be 1 to 15 bytes")
            if local is not None:
                raise ValueError("Rule: a rule by name compares no local address")

    @staticmethod
    def _network(value):
        if value is None:
            return bytes(16), bytes(16)
        network = ipaddress.ip_network(value, strict=False)
        address = network.network_address.packed.ljust(16, b"\0")
        mask = network.netmask.packed.ljust(16, b"\0")
        return address, mask

    def to_bytes(self):
        local, local_mask = self._network(self.local)
        remote, remote_mask = self._network(self.remote)
        owner, pid = 0, self.pid
        if self.uid is not None:
            owner, pid = owner | self.OWNER_UID, self.uid
        if self.name is not None:
            owner, local = owner | self.OWNER_NAME, os.fsencode(self.name).ljust(16, b"\0")
        return (struct.pack("<BBHI", self.protocol, int(self.direction), self.family, pid) + local + local_mask +
                int(self.local_port).to_bytes(2, "big") + remote + remote_mask +
                int(self.remote_port).to_bytes(2, "big") + struct.pack("<I", self.action) + bytes([owner, 0, 0]))
