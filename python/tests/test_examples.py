"""The example filters of examples/python: the logger on real traffic, the rewrite across chunks."""

import io
import os
import re
import sys

import pytest

import zorvapi
from conftest import eventually, exchange

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))
import connection_logger  # noqa: E402
import rewrite_filter  # noqa: E402


def test_the_logger_writes_one_line_per_connection(zorvnet, echo_server):
    out = io.StringIO()
    zorvnet.attach(connection_logger.ConnectionLogger(out), ("tcp", echo_server.port))
    assert exchange(zorvnet.listen(), b"x" * 1000) == b"x" * 1000
    assert exchange(zorvnet.listen(), b"y" * 10) == b"y" * 10
    assert eventually(lambda: out.getvalue().count("\n") == 2)
    lines = out.getvalue().splitlines()
    pattern = (r"tcp pid=\d+ local=127\.0\.0\.1:\d+ remote=127\.0\.0\.1:%d out=(\d+) in=(\d+) duration=\d+\.\d{3}s"
               % echo_server.port)
    assert [re.fullmatch(pattern, line).groups() for line in lines] == [("1000", "1000"), ("10", "10")]


@pytest.mark.parametrize("chunks, expected", [
    ([b"say hello world"], b"say HOWDY world"),
    ([b"say hel", b"lo world"], b"say HOWDY world"),        # split inside the word
    ([b"hellohel", b"l", b"o"], b"HOWDYHOWDY"),             # held back over several chunks
    ([b"say hel"], b"say hel"),                             # the end of the stream lets the tail go
    ([b"hehello"], b"heHOWDY"),
])
def test_the_rewrite_replaces_words_split_between_chunks(monkeypatch, chunks, expected):
    posted = []
    monkeypatch.setattr(zorvapi, "tcp_post_receive", lambda id, data: posted.append(data))
    handler = rewrite_filter.RewriteFilter(b"hello", b"HOWDY")
    for chunk in chunks + [b""]:
        out = handler.on_tcp_receive(7, chunk)
        if out is not None:
            posted.append(out)
    assert posted[-1] == b"" and b"".join(posted) == expected
    assert all(posted[:-1])  # nothing empty before the end: an empty post would end the stream
