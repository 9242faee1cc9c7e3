#!/usr/bin/env python3
"""Logs one line per connection when it closes: pid, addresses, bytes each way, duration.

    connection_logger.py DRIVER        (Ctrl-C stops it)

Every byte passes unchanged; counting it is the only reason the data methods are overridden.
"""

import signal
import sys
import threading
import time

import zorvapi


class ConnectionLogger(zorvapi.Handler):
    def __init__(self, out=sys.stdout):
        self.out = out
        self.open = {}  # id -> [record, started, bytes out, bytes in]; only the reader thread touches it

    def on_tcp_connected(self, connection):
        self.open[("tcp", connection.id)] = [connection, time.monotonic(), 0, 0]

    def on_tcp_send(self, id, data):
        self._count(("tcp", id), 2, data)
        return data

    def on_tcp_receive(self, id, data):
        self._count(("tcp", id), 3, data)
        return data

    def on_tcp_closed(self, connection):
        self._log(("tcp", connection.id), connection.remote)

    def on_udp_created(self, endpoint):
        self.open[("udp", endpoint.id)] = [endpoint, time.monotonic(), 0, 0, None]

    def on_udp_send(self, id, remote, data, options):
        entry = self._count(("udp", id), 2, data)
        if entry is not None:
            entry[4] = remote  # the last peer it sent to
        return data

    def on_udp_receive(self, id, remote, data, options):
        self._count(("udp", id), 3, data)
        return data

    def on_udp_closed(self, endpoint):
        entry = self.open.get(("udp", endpoint.id))
        self._log(("udp", endpoint.id), entry[4] if entry else None)

    def _count(self, key, field, data):
        entry = self.open.get(key)
        if entry is not None:
            entry[field] += len(data)
        return entry

    def _log(self, key, remote):
        entry = self.open.pop(key, None)
        if entry is None:
            return
        record, started, sent, received = entry[:4]
        print(f"{key[0]} pid={record.pid} local={_text(record.local)} remote={_text(remote)} "
              f"out={sent} in={received} duration={time.monotonic() - started:.3f}s", file=self.out, flush=True)


def _text(address):
    if address is None:
        return "-"
    host, port = address
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} DRIVER")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with zorvapi.attach(sys.argv[1], ConnectionLogger()):
        print(f"logging connections through {sys.argv[1]}; stop with Ctrl-C", file=sys.stderr, flush=True)
        try:
            while not stop.wait(0.5):
                pass
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
