#!/usr/bin/env python3
"""Replaces one word in the data TCP connections receive and passes everything else on.

    rewrite_filter.py DRIVER WORD REPLACEMENT        (Ctrl-C stops it)

HTTP/1.x responses stay intact although the replacement may be longer or shorter than the word:
bodies go on with their Content-Length or chunk sizes adjusted (zorvapi.http). Other streams are
rewritten as plain bytes; a word split between two chunks is replaced too. Ctrl-C (or SIGTERM)
releases every connection from filtering first, so transfers in flight go on, then frees the
library. Exit status 3 when the driver goes away, 1 when it cannot be opened.
"""

import signal
import sys
import threading

import zorvapi
import zorvapi.http


class RewriteFilter(zorvapi.http.RewriteHandler):
    def __init__(self, word, replacement):
        super().__init__(word, replacement)
        self.stopped = threading.Event()  # set on SIGTERM, or when the driver goes away
        self.gone = None

    def on_driver_gone(self, reason):
        self.gone = reason or "no reason given"
        self.stopped.set()


def main():
    if len(sys.argv) != 4:
        sys.exit(f"usage: {sys.argv[0]} DRIVER WORD REPLACEMENT")
    handler = RewriteFilter(sys.argv[2].encode(), sys.argv[3].encode())
    signal.signal(signal.SIGTERM, lambda *_: handler.stopped.set())
    try:
        with zorvapi.attach(sys.argv[1], handler):
            print(f"rewriting through {sys.argv[1]}; stop with Ctrl-C", file=sys.stderr, flush=True)
            try:
                while not handler.stopped.wait(0.5):
                    pass
            except KeyboardInterrupt:
                pass
    except zorvapi.Error as error:
        sys.exit(f"cannot open the driver {sys.argv[1]}: {error.reason or error}")
    print(f"{handler.replacements} replacements", file=sys.stderr)
    if handler.gone is not None:
        print(f"the driver {sys.argv[1]} went away: {handler.gone}", file=sys.stderr)
        sys.exit(3)


if __name__ == "__main__":
    main()
