"""Word replacement in TCP streams that keeps HTTP/1.x responses intact.

A replacement of another length changes the size of what it rewrites, so an HTTP body cannot
simply be rewritten in passing: its Content-Length, or its chunk sizes, would no longer fit and
the client would cut the body or wait for bytes that never come. ResponseRewriter does it right:

  - a body with Content-Length is collected whole, rewritten, and sent with the new length
    (bodies over MAX_BUFFERED_BODY pass unchanged instead of being held in memory);
  - a chunked body is rewritten chunk by chunk and sent with new chunk sizes;
  - responses without a body (to HEAD, 1xx, 204, 304) and all header blocks pass unchanged;
  - a body that runs to the end of the stream, and any stream that is not HTTP, is rewritten
    as plain bytes.

Words split between two pieces of the stream are found all the same: the bytes that could begin
the word are held back until the next piece.

RewriteHandler is a zorvapi.Handler that does this to what every connection receives:

    class Rewrite(zorvapi.http.RewriteHandler):
        def on_tcp_connected(self, connection):
            print(connection.remote)

    with zorvapi.attach("zorvnet", Rewrite(b"world", b"zorvapi")):
        ...
"""

import collections
import threading

from . import Handler, tcp_post_receive

MAX_HEADER_BLOCK = 65536
MAX_BUFFERED_BODY = 16 << 20


class StreamReplacer:
    """Replaces whole occurrences of word, holding back a tail that could begin one."""

    def __init__(self, word, replacement):
        if not word:
            raise ValueError("the word is empty")
        self.word, self.replacement = bytes(word), bytes(replacement)
        self.held = b""

    def feed(self, data):
        """(what may go out now, replacements made)."""
        held = self.held + data
        out, at, count = [], 0, 0
        while True:
            found = held.find(self.word, at)
            if found < 0:
                break
            out += [held[at:found], self.replacement]
            at = found + len(self.word)
            count += 1
        keep = 0
        for n in range(min(len(self.word) - 1, len(held) - at), 0, -1):
            if held.endswith(self.word[:n]):
                keep = n
                break
        out.append(held[at:len(held) - keep])
        self.held = held[len(held) - keep:]
        return b"".join(out), count

    def flush(self):
        """What was held back, as it is."""
        out, self.held = self.held, b""
        return out


def header_value(head, name):
    """The value of header name (lower case, bytes) in a header block, trimmed; b"" when absent."""
    for line in head.split(b"\r\n")[1:]:
        field, colon, value = line.partition(b":")
        if colon and field.lower() == name:
            return value.strip(b" \t")
    return b""


def _number(text, base=10):
    """The leading digits of text as a number (0 without any), as strtoull reads them."""
    digits = "0123456789abcdef"[:base]
    text = text.strip(b" \t").lower()
    end = 0
    while end < len(text) and chr(text[end]) in digits:
        end += 1
    return int(text[:end], base) if end else 0


class RequestWatcher:
    """The requests of one connection, watched only for what the responses' framing needs:
    which of them asked with HEAD (its response carries no body)."""

    def __init__(self):
        self.buffer = b""
        self.body_left = 0
        self.heads = collections.deque()
        self.lost = False

    def feed(self, data):
        if self.lost:
            return
        self.buffer += data
        while True:
            if self.body_left:
                n = min(self.body_left, len(self.buffer))
                self.buffer, self.body_left = self.buffer[n:], self.body_left - n
                if self.body_left:
                    return
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_HEADER_BLOCK:
                    self.lost = True
                return
            head, self.buffer = self.buffer[:end + 2], self.buffer[end + 4:]
            self.heads.append(head.startswith(b"HEAD "))
            if header_value(head, b"transfer-encoding"):
                self.lost = True  # chunked request bodies are not followed
                return
            self.body_left = _number(header_value(head, b"content-length"))

    def next_is_head(self):
        """Whether the oldest request not yet answered was a HEAD; False once the requests
        could not be followed."""
        return self.heads.popleft() if self.heads else False


class ResponseRewriter:
    """The response stream of one connection: bytes in, the rewritten bytes to pass on out."""

    START, HEADERS, FIXED_BODY, PASS_BODY, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, PLAIN = range(9)

    def __init__(self, word, replacement):
        self.stream = StreamReplacer(word, replacement)
        self.state = self.START
        self.buffer = bytearray()  # grows by appending: a body is collected in many pieces
        self.head = b""
        self.left = 0
        self.replacements = 0

    def feed(self, data, requests):
        self.buffer += data
        out = []
        while self._step(out, requests):
            pass
        return b"".join(out)

    def finish(self):
        """The end of the stream: whatever is still held goes out as it is."""
        out = (self.head if self.state == self.FIXED_BODY else b"") + self.stream.flush() + bytes(self.buffer)
        self.buffer.clear()
        return out

    def _replace(self, data):
        out, count = self.stream.feed(data)
        self.replacements += count
        return out

    def _chunk(self, out, data):
        if data:
            out += [b"%x\r\n" % len(data), data, b"\r\n"]

    def _step(self, out, requests):
        """One step of the framing; False when it needs more bytes."""
        state = self.state
        if state == self.START:
            n = min(len(self.buffer), 5)
            if self.buffer[:n] != b"HTTP/"[:n]:
                self.state = self.PLAIN  # not a response (any more): plain bytes from here on
                return True
            if n < 5:
                return False
            self.state = self.HEADERS
            return True
        if state == self.HEADERS:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_HEADER_BLOCK:
                    self.state = self.PLAIN
                return self.state == self.PLAIN
            self.head = bytes(self.buffer[:end + 4])
            del self.buffer[:end + 4]
            status = _number(self.head.partition(b" ")[2])
            if 100 <= status < 200:  # an interim answer: the request stays open
                out.append(self.head)
                self.state = self.START
                return True
            head_request = requests.next_is_head()
            length = header_value(self.head, b"content-length")
            if head_request or status in (204, 304):
                out.append(self.head)
                self.state = self.START
            elif header_value(self.head, b"transfer-encoding"):
                out.append(self.head)
                self.state = self.CHUNK_SIZE
            elif length:
                self.left = _number(length)
                self.state = self.FIXED_BODY if self.left <= MAX_BUFFERED_BODY else self.PASS_BODY
                if self.state == self.PASS_BODY:
                    out.append(self.head)
            else:
                out.append(self.head)
                self.state = self.PLAIN  # the body runs to the end of the stream
            return True
        if state == self.FIXED_BODY:
            if len(self.buffer) < self.left:
                return False
            body = self._replace(bytes(self.buffer[:self.left])) + self.stream.flush()
            del self.buffer[:self.left]
            out += [_with_content_length(self.head, len(body)), body]
            self.state = self.START
            return True
        if state == self.PASS_BODY:
            n = min(self.left, len(self.buffer))
            out.append(bytes(self.buffer[:n]))
            del self.buffer[:n]
            self.left -= n
            if self.left:
                return False
            self.state = self.START
            return True
        if state == self.CHUNK_SIZE:
            end = self.buffer.find(b"\r\n")
            if end < 0:
                return False
            self.left = _number(bytes(self.buffer[:end]).partition(b";")[0], 16)
            del self.buffer[:end + 2]
            if self.left == 0:
                self._chunk(out, self.stream.flush())
                out.append(b"0\r\n")
                self.state = self.TRAILER
            else:
                self.state = self.CHUNK_DATA
            return True
        if state == self.CHUNK_DATA:
            # A chunk goes out whole once it is in, so that the new framing does not depend on
            # how the stream was cut; only chunks too large to hold go out piece by piece.
            if not self.buffer or (self.left <= MAX_BUFFERED_BODY and len(self.buffer) < self.left):
                return False
            n = min(self.left, len(self.buffer))
            self._chunk(out, self._replace(bytes(self.buffer[:n])))
            del self.buffer[:n]
            self.left -= n
            if self.left == 0:
                self.state = self.CHUNK_END
            return True
        if state == self.CHUNK_END:
            if len(self.buffer) < 2:
                return False
            del self.buffer[:2]  # the CRLF after the chunk's data
            self.state = self.CHUNK_SIZE
            return True
        if state == self.TRAILER:
            end = self.buffer.find(b"\r\n")
            if end < 0:
                return False
            out.append(bytes(self.buffer[:end + 2]))
            del self.buffer[:end + 2]
            if end == 0:
                self.state = self.START  # the empty line ends the response
            return True
        # PLAIN
        if self.buffer:
            out.append(self._replace(bytes(self.buffer)))
            self.buffer.clear()
        return False


def _with_content_length(head, length):
    """The header block with its Content-Length value replaced."""
    at = head.lower().find(b"\r\ncontent-length:")
    if at < 0:
        return head
    end = head.find(b"\r\n", at + 2)
    return head[:at + 2] + b"Content-Length: %d" % length + head[end:]


class RewriteHandler(Handler):
    """Replaces word with replacement in what every TCP connection receives (toward the local
    application) and passes everything else on; HTTP/1.x responses keep their framing. Override
    other methods freely; one that overrides on_tcp_send, on_tcp_receive or on_tcp_closed calls
    this class's method too."""

    def __init__(self, word, replacement):
        StreamReplacer(word, replacement)  # the same checks, once
        self.word, self.replacement = bytes(word), bytes(replacement)
        self.replacements = 0
        self._connections = {}  # id -> (RequestWatcher, ResponseRewriter); the reader thread's
        self._lock = threading.Lock()  # replacements may be read from any thread

    def _connection(self, id):
        found = self._connections.get(id)
        if found is None:
            found = self._connections[id] = (RequestWatcher(), ResponseRewriter(self.word, self.replacement))
        return found

    def on_tcp_send(self, id, data):
        self._connection(id)[0].feed(data)
        return data

    def on_tcp_receive(self, id, data):
        requests, responses = self._connection(id)
        before = responses.replacements
        if data:
            out = responses.feed(data, requests)
        else:  # the end of the stream: what was held back goes out as it is, then the end
            out = responses.finish()
            del self._connections[id]
        with self._lock:
            self.replacements += responses.replacements - before
        if not data:
            if out:
                tcp_post_receive(id, out)
            return b""
        return out or None  # None: nothing to post now (b"" would end the stream)

    def on_tcp_closed(self, connection):
        self._connections.pop(connection.id, None)
