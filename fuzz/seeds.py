#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/seed-*.

The targets read their inputs with libFuzzer's FuzzedDataProvider: byte strings from the front
of the input, integers from its end (the last byte first, most significant byte first). A seed
is therefore built from two streams, `front` and `tail` (in the order the target consumes
them), and written as front + reversed(tail).

Run it again after changing an input layout; inputs the fuzzers found stay untouched.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BATCH_LIMIT = 163840


class Input:
    def __init__(self):
        self.front = bytearray()
        self.tail = bytearray()

    def bytes_(self, b):
        self.front += b

    def u8(self, v):
        self.tail.append(v & 0xFF)

    def in_range(self, v, limit):
        """ConsumeIntegralInRange<uint32_t>(0, limit): as many bytes as limit needs."""
        n = (limit.bit_length() + 7) // 8
        for shift in reversed(range(n)):
            self.tail.append((v >> (8 * shift)) & 0xFF)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.tail))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# --------------------------------------------------------------------------- driver messages
def msg(code, id_, payload=b""):
    return struct.pack("<IQI", code, id_, len(payload)) + payload


def raw(code, id_, claimed, payload=b""):
    return struct.pack("<IQI", code, id_, claimed) + payload


def ipv4(port=80):
    return struct.pack("<H", 2) + struct.pack(">H", port) + bytes([127, 0, 0, 1]) + bytes(22)


def ipv6(port=443):
    return struct.pack("<H", 23) + struct.pack(">H", port) + bytes(4) + bytes(15) + b"\x01" + bytes(4)


def tcp_connection(flags=2):
    return struct.pack("<IIBH", flags, 1234, 1, 2) + ipv4(5000) + ipv4(80)


def udp_endpoint():
    return struct.pack("<IH", 99, 2) + ipv4(53)


def udp_data(address, data, options=b"", flags=0):
    return struct.pack("<Ii", flags, len(options)) + options + address + data


# --------------------------------------------------------------------------- events target
# Handler actions (fuzz/events.cpp): low five bits the action, high three a variant.
(NOTHING, POST_TCP_RECEIVE, POST_TCP_SEND, CLOSE_TCP, RELEASE_TCP, FLOW_TCP, POST_UDP_RECEIVE,
 POST_UDP_SEND, FLOW_UDP, RELEASE_UDP, ADD_RULE, DELETE_RULES, SET_SOCKOPT, RELEASE_ALL,
 COUNT_CONNECTIONS, SET_TIMEOUT, FREE_FROM_CALLBACK, THROW, INIT_AGAIN, BAD_ARGUMENTS,
 POST_UDP_OVERSIZED) = range(21)


def events_input(behaviour, script, batches):
    i = Input()
    i.u8(behaviour)
    i.u8(len(script))
    i.bytes_(bytes(script))
    for minutes, batch in batches:
        i.u8(minutes)
        i.in_range(len(batch), BATCH_LIMIT)
        i.bytes_(batch)
    return i.data()


def events_seeds():
    tcp = b"".join([
        msg(0, 1, tcp_connection()),
        msg(2, 1, b"hello"),
        msg(3, 1, b"world"),
        msg(4, 1), msg(5, 1),
        msg(2, 1, b""),
        msg(1, 1, tcp_connection()),
    ])
    # onThreadStart, then one action per callback in batch order.
    write("events", "tcp-echo", events_input(0, [
        NOTHING, COUNT_CONNECTIONS, POST_TCP_RECEIVE, POST_TCP_SEND, NOTHING, NOTHING,
        CLOSE_TCP], [(0, tcp)]))
    write("events", "tcp-flow-and-failed-writes", events_input(2, [
        NOTHING, FLOW_TCP | 0x20, POST_TCP_RECEIVE | 0x60, POST_TCP_SEND | 0x60, FLOW_TCP, NOTHING,
        POST_TCP_RECEIVE], [(0, tcp), (0, msg(4, 1) + msg(5, 1))]))
    udp = b"".join([
        msg(8, 7, udp_endpoint()),
        msg(10, 7, udp_data(ipv4(53), b"query")),
        msg(11, 7, udp_data(ipv6(53), b"answer", options=b"\x01\x02\x03\x04", flags=5)),
        msg(12, 7), msg(13, 7),
        msg(10, 8, udp_data(ipv4(123), b"unknown id")),
        msg(9, 7, udp_endpoint()),
    ])
    write("events", "udp-echo", events_input(0, [
        NOTHING, NOTHING, POST_UDP_RECEIVE, POST_UDP_SEND, FLOW_UDP, NOTHING, POST_UDP_SEND | 0x40,
        RELEASE_UDP], [(0, udp)]))
    requests = msg(19, 3, tcp_connection()) + msg(20, 4, tcp_connection())
    write("events", "connect-requests-and-rules", events_input(1, [
        ADD_RULE, ADD_RULE | 0x20, DELETE_RULES, SET_SOCKOPT | 0x20], [(0, requests)]))
    release = b"".join([msg(0, 2, tcp_connection()), msg(0, 5, tcp_connection(0x2 | 0x8)),
                        msg(3, 2, b"data"), msg(5, 2), msg(4, 2)])
    write("events", "release", events_input(0, [
        NOTHING, RELEASE_TCP, RELEASE_TCP, POST_TCP_SEND, RELEASE_ALL, NOTHING, NOTHING],
        [(0, release), (0, msg(5, 2) + msg(4, 2))]))
    write("events", "idle-sweep", events_input(0, [NOTHING, SET_TIMEOUT | 0x20],
                                               [(0, msg(0, 9, tcp_connection())), (3, b"")]))
    write("events", "reentrant", events_input(0x13, [
        INIT_AGAIN, FREE_FROM_CALLBACK, THROW, BAD_ARGUMENTS, THROW, SET_SOCKOPT | 0x80, FREE_FROM_CALLBACK],
        [(0, tcp)]))
    malformed = b"".join([
        msg(7, 1), msg(21, 1, b"xyz"), msg(0xFFFFFFFF, 1),
        raw(0, 6, 10, b"short conn"), raw(8, 6, 3, b"abc"),
        msg(10, 6, struct.pack("<Ii", 0, -5) + bytes(40)),
        msg(10, 6, struct.pack("<Ii", 0, 0x7FFFFFFF) + bytes(40)),
        msg(11, 6, bytes(20)),
        raw(2, 1, 0xFFFFFFF0, b"past the end"),
    ])
    write("events", "malformed", events_input(0, [], [(0, malformed), (0, b"\x01\x02\x03")]))


# --------------------------------------------------------------------------- link target
# Replies of the hostile driver (fuzz/link.cpp), one per request in arrival order.
(PROPER, PENDING_THEN_PROPER, HOLD, TWO_PENDINGS, TWO_COMPLETES, WRONG_TAG_FIRST, ERROR,
 OVERSIZED, SIZE_MISMATCH, GARBAGE_FIRST, HANG_UP, WRONG_TAG_PENDING, RELEASE, TAMPER_CONTROL,
 RING_BYTES) = range(15)
# The region's control words, in the order TAMPER_CONTROL numbers them.
(REQUEST_HEAD, REQUEST_TAIL, REPLY_HEAD, REPLY_TAIL, LIBRARY_ASLEEP, LIBRARY_ROOM, DRIVER_ASLEEP,
 DRIVER_ROOM) = range(8)


class Driver(Input):
    """The driver's instructions: the transport (the shared rings offered at OPEN, or the
    socket), then a reply per request, and what that reply consumes."""

    def __init__(self, rings=True):
        super().__init__()
        self.u8(1 if rings else 0)

    def reply(self, kind):
        self.u8(kind)

    def batch(self, data):  # a read completed with these bytes (PROPER and the like)
        self.in_range(len(data), BATCH_LIMIT)
        self.bytes_(data)

    def u32(self, v):
        for shift in (24, 16, 8, 0):
            self.u8(v >> shift)

    def u64(self, v):
        for shift in range(56, -8, -8):
            self.u8(v >> shift)

    def tamper(self, word, value):  # TAMPER_CONTROL: `value` stored in control word `word`
        self.reply(TAMPER_CONTROL)
        self.in_range(word, 7)
        self.u64(value)

    def ring_bytes(self, offset, data):  # RING_BYTES: `data` written into the reply ring at `offset`
        self.reply(RING_BYTES)
        self.u32(offset)
        self.in_range(len(data), 64)
        self.bytes_(data)


def link_input(script, driver):
    i = Input()
    i.u8(len(script))
    i.bytes_(bytes(script))
    i.bytes_(driver.data())
    return i.data()


def link_seeds():
    events = msg(0, 1, tcp_connection()) + msg(2, 1, b"hello") + msg(8, 2, udp_endpoint())
    # open, the first read (its batch), the address query of the connection, the writes the
    # handler's posts make, further reads.
    d = Driver()
    d.reply(PROPER)
    d.reply(PROPER); d.batch(events)
    d.reply(PROPER)
    d.reply(PROPER)
    d.reply(PROPER); d.batch(msg(4, 1) + msg(1, 1, tcp_connection()))
    write("link", "proper", link_input([NOTHING, NOTHING, POST_TCP_RECEIVE, NOTHING, NOTHING], d))

    d = Driver(rings=False)
    d.reply(PROPER)
    d.reply(PROPER); d.batch(events)
    d.reply(PROPER)
    d.reply(PROPER)
    d.reply(PROPER); d.batch(msg(4, 1) + msg(1, 1, tcp_connection()))
    write("link", "proper-socket", link_input([NOTHING, NOTHING, POST_TCP_RECEIVE, NOTHING, NOTHING], d))

    d = Driver(rings=False)
    d.reply(PENDING_THEN_PROPER)
    d.reply(TWO_PENDINGS); d.batch(events)
    d.reply(OVERSIZED); d.in_range(100, 4095)
    d.reply(TWO_COMPLETES)
    d.reply(WRONG_TAG_FIRST); d.u32(0x55); d.batch(msg(5, 1))
    d.reply(SIZE_MISMATCH); d.in_range(8, 64); d.bytes_(b"12345678"); d.u32(0xFFFFFFFF)
    write("link", "doubled-and-oversized", link_input([ADD_RULE, NOTHING, POST_TCP_SEND, NOTHING], d))

    d = Driver()
    d.reply(PROPER)
    d.reply(WRONG_TAG_PENDING); d.batch(events)
    d.reply(HOLD)
    d.reply(GARBAGE_FIRST); d.in_range(0, 40)
    d.reply(GARBAGE_FIRST); d.in_range(7, 40); d.bytes_(b"garbage")
    d.reply(RELEASE)
    d.reply(ERROR); d.u32(31)
    write("link", "held-and-garbage", link_input([DELETE_RULES, NOTHING, POST_TCP_RECEIVE, POST_UDP_SEND], d))

    d = Driver()
    d.reply(ERROR); d.u32(5)
    d.reply(PROPER)
    write("link", "open-refused", link_input([], d))

    d = Driver()
    d.reply(PROPER)
    d.reply(PROPER); d.batch(events)
    d.reply(HANG_UP)
    write("link", "hang-up", link_input([NOTHING, NOTHING, POST_TCP_RECEIVE], d))

    # A UDP post whose request is larger than the link carries (one byte over, then 100000
    # option bytes), on each transport, each followed by a small post that must still go out:
    # the endpoint's creation and its datagram each give the handler an action.
    udp = msg(8, 2, udp_endpoint()) + msg(11, 2, udp_data(ipv4(53), b"ping"))
    for rings in (True, False):
        d = Driver(rings=rings)
        d.reply(PROPER)
        d.reply(PROPER); d.batch(udp)
        d.reply(PROPER)
        d.reply(PROPER)
        d.reply(PROPER); d.batch(udp)
        write("link", "udp-oversized" + ("" if rings else "-socket"),
              link_input([NOTHING, POST_UDP_OVERSIZED, POST_UDP_SEND, POST_UDP_OVERSIZED | 0x20,
                          POST_UDP_OVERSIZED | 0x60, POST_UDP_SEND], d))

    # On the rings: a flag cleared behind the library's back, a record's length overwritten with
    # one far too long, then a reply head beyond the ring.
    d = Driver()
    d.reply(PROPER)
    d.tamper(LIBRARY_ASLEEP, 0); d.batch(events)
    d.ring_bytes(24, struct.pack("<I", 0xFFFFFFF0))
    d.tamper(REPLY_HEAD, 1 << 40)
    write("link", "rings-tampered", link_input([NOTHING, NOTHING, POST_TCP_RECEIVE], d))


# --------------------------------------------------------------------------- hive target
def hive_seeds():
    # The last byte picks the way in: odd for text, even for a hive built from the rest.
    text = (b"REGEDIT4\r\n\r\n"
            b"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\r\n"
            b'"PNP_TDI"=hex:03,00,00,00,05,00,00,00,09,00,00,00,07,00,00,00\r\n\r\n'
            b"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tdx]\r\n"
            b'"Tag"=dword:00000009\r\n'
            b'"ImagePath"="system32\\\\drivers\\\\tdx.sys"\r\n'
            b'@="default \\"quoted\\""\r\n'
            b'"Multi"=hex(7):61,00,62,00,00,00\r\n'
            b'"Long"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n'
            b"  17,18,19,1a,1b\r\n"
            b"; a comment\r\n"
            b"[hkey_local_machine\\system\\currentcontrolset\\services\\tdx]\r\n"
            b'"tag"=dword:0000000a\r\n')
    write("hive", "export", text + b"\x01")
    write("hive", "bom-and-empty-key", b"\xef\xbb\xbfREGEDIT4\n[HKEY_LOCAL_MACHINE]\n@=hex(0):\n\x01")
    write("hive", "built", bytes(range(1, 120)) + b"\x00")


# --------------------------------------------------------------------------- zorvnet target
# Steps (fuzz/zorvnet.cpp).
(READ, WRITE, QUERY, CANCEL, OPEN_AGAIN, GARBAGE, CLIENT_CONNECT, CLIENT_DATA, CLIENT_CLOSE,
 DATAGRAM, DRAIN, ANSWER_CONNECT, SCRIBBLE) = range(13)
# How the input opens: not at all, as an older library (no body), or asking for the rings.
NO_OPEN, OPEN_PLAIN, OPEN_RINGS = range(3)


class Steps(Input):
    def step(self, kind):
        self.u8(kind)

    def read(self, size_index=0):
        self.step(READ)
        self.u8(size_index)

    def drain(self, ms=20):
        self.step(DRAIN)
        self.u8(ms)


def zorvnet_seeds():
    for name, how in (("tcp-connect-and-data", OPEN_PLAIN), ("rings-tcp-connect-and-data", OPEN_RINGS)):
        s = Steps()
        s.u8(how)
        s.read(); s.step(CLIENT_CONNECT); s.drain()
        s.read(); s.drain()
        s.step(ANSWER_CONNECT); s.u8(0); s.drain()
        s.read(); s.drain()
        s.step(CLIENT_DATA); s.in_range(4, 19999); s.bytes_(b"ping")
        s.read(); s.drain(); s.read(); s.drain()
        s.step(CLIENT_CLOSE); s.u8(1)
        s.read(); s.drain()
        write("zorvnet", name, s.data())

    # A hostile library on the rings: a forged record (a write too short for its message), then
    # a request head that is not a multiple of 8, which breaks the ring.
    s = Steps()
    s.u8(OPEN_RINGS)
    s.read(); s.drain()
    s.step(SCRIBBLE); s.u8(2); s.u8(0); s.in_range(20, 64)
    s.bytes_(struct.pack("<IIII", 2, 99, 0, 4) + b"abcd"); s.in_range(4, 64)
    s.drain()
    s.step(SCRIBBLE); s.u8(0); s.in_range(4096, (1 << 21) - 1); s.in_range(8, 64); s.bytes_(b"\xff" * 8)
    s.step(SCRIBBLE); s.u8(1); s.u8(0); s.u8(0); s.u8(64 + 3)
    s.read(); s.drain()
    write("zorvnet", "rings-hostile", s.data())

    s = Steps()
    s.u8(1)
    s.read(); s.step(DATAGRAM); s.in_range(5, 2000); s.bytes_(b"hello"); s.drain()
    s.read(); s.drain()
    s.step(ANSWER_CONNECT); s.u8(0); s.drain()
    s.read(); s.drain(); s.read(); s.drain()
    write("zorvnet", "udp-datagram", s.data())

    s = Steps()
    s.u8(0)  # no open: every request is refused with 6
    s.read(); s.step(GARBAGE); s.u8(0)
    s.step(OPEN_AGAIN)
    for _ in range(8):
        s.u8(0)
    s.in_range(0, 8)  # no body
    s.read(1); s.read(2); s.read(3)
    s.step(GARBAGE); s.u8(7); s.bytes_(b"garbage")
    s.step(QUERY); s.u8(0); s.u8(1); s.u8(0); s.u8(3)
    s.step(WRITE); s.u8(18); s.u8(0); s.u8(0); s.u8(0)
    s.step(WRITE); s.u8(16); s.u8(0); s.u8(0); s.u8(1); s.u8(0)
    s.step(WRITE); s.u8(3); s.u8(5); s.u8(4); s.bytes_(b"data"); s.u8(0); s.u8(0)
    s.step(CANCEL); s.u8(0)
    for _ in range(4):
        s.u8(0x7F)
    s.drain()
    write("zorvnet", "refusals", s.data())


# --------------------------------------------------------------------------- ring target
# Operations on one shared ring (fuzz/ring.cpp).
R_PUT, R_NEXT, R_POP, R_PEER_HEAD, R_PEER_TAIL, R_PEER_BYTES, R_PEER_LENGTH = range(7)
RING_CAPACITIES = [64, 256, 4096, 262144]
RING_SIZE_LIMIT = 229392 + 16


class Ring(Input):
    def __init__(self, capacity):
        super().__init__()
        self.op_count = 0
        self.in_range(RING_CAPACITIES.index(capacity), 3)

    def put(self, length, split=0):
        self.in_range(R_PUT, 6)
        self.in_range(length, RING_SIZE_LIMIT)
        self.in_range(split, RING_SIZE_LIMIT)

    def next(self, offset=0, count=0, pop=True):
        """Looks at the next datagram; when one is there, copies a piece and pops it if `pop`."""
        self.in_range(R_NEXT, 6)
        self.in_range(offset, RING_SIZE_LIMIT)
        self.in_range(count, RING_SIZE_LIMIT)
        self.u8(1 if pop else 0)

    def pop(self):
        self.in_range(R_POP, 6)

    def peer_word(self, op, delta=None, value=0):
        """The peer stores the head or tail: near the honest end's position, or `value`."""
        self.in_range(op, 6)
        if delta is not None:
            self.u8(1)
            self.in_range(delta + (1 << 31), (1 << 32) - 1)
        else:
            self.u8(0)
            self.in_range(value, (1 << 64) - 1)

    def peer_bytes(self, at, data):
        self.in_range(R_PEER_BYTES, 6)
        self.in_range(at, (1 << 32) - 1)
        self.u8(len(data))
        self.bytes_(data)

    def peer_length(self, length):
        self.in_range(R_PEER_LENGTH, 6)
        self.in_range(length, (1 << 32) - 1)


def ring_seeds():
    # Honest ends: mixed sizes that wrap a 4 KiB ring many times, pieces across the end, a full
    # ring, pops with nothing found.
    r = Ring(4096)
    for i, size in enumerate([0, 1, 7, 8, 9, 100, 1000, 2000, 3000, 4088, 4089, 15, 16, 17]):
        r.put(size, size // 3)
        r.put(size + 1)
        r.next(size // 2, 10, True)
        r.pop()
        r.next(0, size, i % 2 == 0)
        r.pop()
    r.next()
    write("ring", "honest-wrapping", r.data())

    # The largest datagram through the smallest real ring, and one byte more.
    r = Ring(262144)
    r.put(229392, 16)
    r.put(229393)
    r.put(30000)
    r.next(229000, 392)
    r.put(30000)
    r.next(0, 30000)
    r.next(29990, 20)
    write("ring", "largest", r.data())

    # Hostile length words: over the ring, over the largest, over what is there, exactly it.
    r = Ring(256)
    r.put(20)
    for length in (1000, 229393, 0xFFFFFFFF, 25, 24, 20):
        r.peer_length(length)
        r.next(0, 4, False)
    r.pop()
    r.put(8)
    r.next(4, 4)
    write("ring", "peer-lengths", r.data())

    # Hostile heads: not a multiple of 8, beyond the ring, behind the tail.
    r = Ring(64)
    r.put(8)
    for delta in (4, 72, -8, 16, 64):
        r.peer_word(R_PEER_HEAD, delta)
        r.next(0, 8, False)
    r.peer_word(R_PEER_HEAD, value=(1 << 64) - 8)
    r.next(0, 8)
    write("ring", "peer-heads", r.data())

    # Hostile tails: ahead of the head, odd, a whole ring and more behind it.
    r = Ring(256)
    r.put(100)
    for delta in (8, 1, -264, -256, -112, 0):
        r.peer_word(R_PEER_TAIL, delta)
        r.put(40)
    r.peer_word(R_PEER_TAIL, value=(1 << 64) - 1)
    r.put(1)
    write("ring", "peer-tails", r.data())

    # Bytes overwritten under a record in flight, then read across the end.
    r = Ring(64)
    r.put(40)
    r.next(0, 40)
    r.put(30)
    r.peer_bytes(60, bytes(range(16)))
    r.next(2, 20)
    r.peer_bytes(0, b"\xff" * 64)
    r.put(8)
    r.next(0, 8)
    write("ring", "peer-bytes", r.data())


TARGETS = {"events": events_seeds, "link": link_seeds, "hive": hive_seeds, "zorvnet": zorvnet_seeds, "ring": ring_seeds}

if __name__ == "__main__":
    for name in sys.argv[1:] or TARGETS:
        TARGETS[name]()
