"""zorvapi.http keeps HTTP responses intact when the replacement changes their length."""

import os

import pytest

import zorvapi
from zorvapi import testing
from zorvapi.http import RequestWatcher, ResponseRewriter, RewriteHandler
from conftest import eventually

GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"

CASES = [
    ("content-length", GET, b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello world!",
     b"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nhello zorvapi!", 1),
    ("two responses on one connection", GET + GET,
     b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX: y\r\n\r\nworldHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX: y\r\n\r\nzorvapiHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1),
    ("chunked, the word split between chunks", GET,
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhello wo\r\n4\r\nrld!\r\n0\r\nT: 1\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n8\r\nzorvapi!\r\n0\r\nT: 1\r\n\r\n", 1),
    ("HEAD answered without a body", b"HEAD / HTTP/1.1\r\n\r\n" + GET,
     b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld",
     b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nzorvapi", 1),
    ("a request body is not taken for a request", b"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nHEAD" + GET,
     b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworldHTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nzorvapiHTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 1),
    ("interim answer, then the response", GET,
     b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld",
     b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nzorvapi", 1),
    ("body to the end of the stream", GET, b"HTTP/1.0 200 OK\r\n\r\nworld, world",
     b"HTTP/1.0 200 OK\r\n\r\nzorvapi, zorvapi", 2),
    ("not HTTP", b"", b"hello world, wor", b"hello zorvapi, wor", 1),
    ("headers are never rewritten", GET, b"HTTP/1.1 200 world\r\nContent-Length: 0\r\n\r\n",
     b"HTTP/1.1 200 world\r\nContent-Length: 0\r\n\r\n", 0),
]


@pytest.mark.parametrize("name, requests, responses, expected, replacements", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("piece", [None, 1, 7])
def test_bodies_keep_their_framing_whatever_the_pieces(name, requests, responses, expected, replacements, piece):
    watcher = RequestWatcher()
    watcher.feed(requests)
    rewriter = ResponseRewriter(b"world", b"zorvapi")
    piece = piece or len(responses)
    out = b"".join(rewriter.feed(responses[at:at + piece], watcher) for at in range(0, len(responses), piece))
    assert out + rewriter.finish() == expected
    assert rewriter.replacements == replacements


def test_an_incomplete_body_is_held_and_goes_out_unchanged_at_the_end():
    watcher = RequestWatcher()
    watcher.feed(b"GET / HTTP/1.1\r\n\r\n")
    rewriter = ResponseRewriter(b"world", b"zorvapi")
    assert rewriter.feed(b"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nworld", watcher) == b""
    assert rewriter.finish() == b"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nworld"


@pytest.mark.parametrize("chunks, expected", [
    ([b"say hello world"], b"say HOWDY world"),
    ([b"say hel", b"lo world"], b"say HOWDY world"),        # split inside the word
    ([b"hellohel", b"l", b"o"], b"HOWDYHOWDY"),             # held back over several chunks
    ([b"say hel"], b"say hel"),                             # the end of the stream lets the tail go
    ([b"hehello"], b"heHOWDY"),
])
def test_the_handler_posts_the_rewritten_stream_and_its_end(zorv_driver, chunks, expected):
    handler = RewriteHandler(b"hello", b"HOWDY")
    zorvapi.init(zorv_driver.name, handler)
    events = [testing.tcp_connected(1)]
    for chunk in chunks + [b""]:
        events += [testing.tcp_receive(1, chunk), testing.tcp_can_receive(1)]
    zorv_driver.queue_messages(events)

    def received():
        return [r.data for r in zorv_driver.writes() if r.code == testing.TCP_RECEIVE]
    assert eventually(lambda: b"" in received())
    posted = received()
    assert posted[-1] == b"" and b"".join(posted) == expected
    assert all(posted[:-1])  # nothing empty before the end: an empty post would end the stream
    assert handler.replacements == expected.count(b"HOWDY")


@pytest.mark.parametrize("word", [b"", None])
def test_a_word_must_be_given(word):
    with pytest.raises((ValueError, TypeError)):
        RewriteHandler(word, b"x")


def test_the_readmes_filter_keeps_an_http_body_whole(zorv_driver, capsys):
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md"), encoding="utf-8").read()
    snippet = readme.split("## From Python", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    namespace = {}
    exec(snippet.split("with zorvapi.attach", 1)[0], namespace)  # the filter, without its attach
    zorvapi.init(zorv_driver.name, namespace["Logger"](b"world", b"zorvapi"))
    zorv_driver.queue_messages([testing.tcp_connected(1), testing.tcp_send(1, GET),
                                testing.tcp_receive(1, b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello"),
                                testing.tcp_receive(1, b" world")])
    assert zorv_driver.wait_for_requests(3)
    assert [r.data for r in zorv_driver.writes() if r.code == testing.TCP_RECEIVE] == [
        b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nhello zorvapi"]
    assert "->" in capsys.readouterr().out
