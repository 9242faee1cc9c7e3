"""The library's records as small Python objects, and address slots both ways."""

import enum
import ipaddress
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

    def __repr__(self):
        return f"Endpoint(id={self.id}, pid={self.pid}, local={self.local})"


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

    def __init__(self, action=FILTER, protocol=0, direction=Direction.ANY, family=0, pid=0, local=None,
                 local_port=0, remote=None, remote_port=0):
        self.action, self.protocol, self.direction, self.family, self.pid = action, protocol, direction, family, pid
        self.local, self.local_port, self.remote, self.remote_port = local, local_port, remote, remote_port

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
        return (struct.pack("<BBHI", self.protocol, int(self.direction), self.family, self.pid) + local + local_mask +
                int(self.local_port).to_bytes(2, "big") + remote + remote_mask +
                int(self.remote_port).to_bytes(2, "big") + struct.pack("<I", self.action) + bytes(3))
