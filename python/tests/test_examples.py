"""The example filters of examples/python on real traffic: the logger, and the rewrite on HTTP."""

import http.client
import http.server
import io
import os
import re
import sys
import threading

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


class _Site(http.server.BaseHTTPRequestHandler):
    """/ has a Content-Length body, /chunked a chunked one; HTTP/1.1 keeps the connection."""

    protocol_version = "HTTP/1.1"
    body = b"hello world, " * 6000  # many events of the driver's, the word across some of them

    def do_GET(self):
        self.send_response(200)
        if self.path == "/chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(self.body), 5003):
                piece = self.body[at:at + 5003]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(self.body)))
            self.end_headers()
            self.wfile.write(self.body)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()

    def log_message(self, *_):
        pass


def test_the_rewrite_keeps_http_responses_whole_through_the_driver(zorvnet):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Site)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    handler = rewrite_filter.RewriteFilter(b"world", b"zorvapi")
    try:
        zorvnet.attach(handler, ("tcp", server.server_address[1]))
        client = http.client.HTTPConnection("127.0.0.1", zorvnet.listen(), timeout=30)
        expected = _Site.body.replace(b"world", b"zorvapi")
        for method, path in (("GET", "/"), ("HEAD", "/"), ("GET", "/chunked"), ("GET", "/")):
            client.request(method, path)
            response = client.getresponse()
            body = response.read()
            if method == "HEAD":
                assert body == b"" and response.getheader("Content-Length") == str(len(_Site.body))
                continue
            assert body == expected, (path, len(body), len(expected))
            if path == "/":
                assert response.getheader("Content-Length") == str(len(expected))
        client.close()
        assert eventually(lambda: handler.replacements == 3 * _Site.body.count(b"world"))
    finally:
        server.shutdown()
        server.server_close()
