#!/usr/bin/env python3
"""Replaces one word in the data TCP connections receive and passes everything else on.

    rewrite_filter.py DRIVER WORD REPLACEMENT        (Ctrl-C stops it)

The word is matched across the chunks the driver delivers: the end of a chunk that could begin
the word is held back until the next chunk (or the end of the stream).
"""

import signal
import sys
import threading

import zorvapi


class RewriteFilter(zorvapi.Handler):
    def __init__(self, word, replacement):
        if not word:
            raise ValueError("the word is empty")
        self.word, self.replacement = word, replacement
        self.held = {}  # id -> bytes held back; only the reader thread touches it
        self.replacements = 0

    def on_tcp_receive(self, id, data):
        pending = self.held.pop(id, b"") + data
        if not data:  # end of stream: what was held back goes out as it is, then the end
            if pending:
                zorvapi.tcp_post_receive(id, pending)
            return b""
        # Held back: a tail after the last whole word that could begin the next one.
        end, at = 0, pending.find(self.word)
        while at != -1:
            end = at + len(self.word)
            at = pending.find(self.word, end)
        keep = self._partial_word_at_end(pending[end:])
        head = pending[:len(pending) - keep]
        if keep:
            self.held[id] = pending[len(pending) - keep:]
        self.replacements += head.count(self.word)
        out = head.replace(self.word, self.replacement)
        return out or None  # None: nothing to post now (b"" would end the stream)

    def on_tcp_closed(self, connection):
        self.held.pop(connection.id, None)

    def _partial_word_at_end(self, data):
        """How many bytes at the end of data could begin the word."""
        for length in range(min(len(self.word) - 1, len(data)), 0, -1):
            if data.endswith(self.word[:length]):
                return length
        return 0


def main():
    if len(sys.argv) != 4:
        sys.exit(f"usage: {sys.argv[0]} DRIVER WORD REPLACEMENT")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    handler = RewriteFilter(sys.argv[2].encode(), sys.argv[3].encode())
    with zorvapi.attach(sys.argv[1], handler):
        print(f"rewriting through {sys.argv[1]}; stop with Ctrl-C", file=sys.stderr, flush=True)
        try:
            while not stop.wait(0.5):
                pass
        except KeyboardInterrupt:
            pass
    print(f"{handler.replacements} replacements", file=sys.stderr)


if __name__ == "__main__":
    main()
