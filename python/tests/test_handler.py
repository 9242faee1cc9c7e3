"""The package's contract with a handler, against the test kit's driver double: what data methods
may return, free() from a callback, the reasons exceptions carry, the driver going away, the
release when attach() ends, and a forked child."""

import array
import os
import subprocess
import sys
import textwrap

import pytest

import zorvapi
from zorvapi import testing
from conftest import eventually


class Returning(zorvapi.Handler):
    """Returns whatever the test set for the data that arrives."""

    def __init__(self, result):
        self.result = result

    def on_tcp_receive(self, id, data):
        return self.result if data == b"first" else data


@pytest.mark.parametrize("result, posted", [
    (b"as bytes", b"as bytes"),
    (bytearray(b"as bytearray"), b"as bytearray"),
    (memoryview(b"xas memoryviewx")[1:-1], b"as memoryview"),
    (array.array("B", b"as array"), b"as array"),
    (None, None),                 # nothing posted now
    (5, TypeError),               # once five zero bytes
    ("text", TypeError),
    ([b"a", b"b"], TypeError),
])
def test_a_data_method_posts_what_it_returns_and_raises_for_anything_not_bytes_like(zorv_driver, caplog, result,
                                                                                     posted):
    zorvapi.init(zorv_driver.name, Returning(result))
    zorv_driver.queue_messages([testing.tcp_connected(1), testing.tcp_receive(1, b"first")])
    zorv_driver.queue_messages([testing.tcp_can_receive(1), testing.tcp_receive(1, b"second")])
    assert zorv_driver.wait_for_requests(2 if posted in (None, TypeError) else 3)
    data = [r.data for r in zorv_driver.writes() if r.code == testing.TCP_RECEIVE]
    assert data == ([b"second"] if posted in (None, TypeError) else [posted, b"second"])
    errors = [r for r in caplog.records if r.name == "zorvapi" and r.exc_info]
    if posted is TypeError:
        (record,) = errors
        assert record.exc_info[0] is TypeError and "on_tcp_receive" in str(record.exc_info[1])
    else:
        assert errors == []


@pytest.mark.parametrize("bad", [5, "text", None, 1.5])
def test_posting_functions_refuse_data_that_is_not_bytes_like(zorv_driver, bad):
    zorvapi.init(zorv_driver.name, zorvapi.Handler())
    with pytest.raises(TypeError):
        zorvapi.tcp_post_send(1, bad)
    with pytest.raises(TypeError):
        zorvapi.udp_post_receive(1, ("127.0.0.1", 53), bad)
    assert zorv_driver.request_count() == 0


def test_free_from_a_callback_raises_and_the_library_goes_on(zorv_driver):
    raised = []

    class Freeing(zorvapi.Handler):
        def on_tcp_send(self, id, data):
            try:
                zorvapi.free()
            except RuntimeError as error:
                raised.append(error)
            return data

        def on_thread_end(self):
            try:
                zorvapi.free()
            except RuntimeError as error:
                raised.append(error)

    zorvapi.init(zorv_driver.name, Freeing())
    zorv_driver.queue_messages([testing.tcp_connected(1), testing.tcp_send(1, b"one")])
    zorv_driver.queue_messages([testing.tcp_send(1, b"two")])
    assert zorv_driver.wait_for_requests(3)
    assert [r.data for r in zorv_driver.writes()] == [b"one", b"two"]
    assert len(raised) == 2 and zorvapi.is_open()
    zorvapi.free()  # from the test's thread: it frees
    assert not zorvapi.is_open() and len(raised) == 3  # on_thread_end ran on the reader thread too


def test_exceptions_carry_the_reason_the_library_reported(zorv_driver):
    messages = []
    zorvapi.set_log_handler(lambda level, message: messages.append(message), zorvapi.LOG_ERROR)
    try:
        with pytest.raises(zorvapi.Failed) as failed:
            zorvapi.init("nosuchdriver", zorvapi.Handler())  # no device, no image to install
    finally:
        zorvapi.set_log_handler(None)
    error = failed.value
    assert error.status == -1
    assert "no device" in error.reason and "Ctrlnosuchdriver" in error.reason
    assert error.reason in str(error) and str(error).startswith("init('nosuchdriver'): ")
    assert error.reason == "; ".join(messages)  # the same text the log handler saw

    with pytest.raises(zorvapi.Failed) as again:  # the reason comes without a log handler too
        zorvapi.init("nosuchdriver", zorvapi.Handler())
    assert again.value.reason == error.reason

    zorvapi.init(zorv_driver.name, zorvapi.Handler())
    with pytest.raises(zorvapi.NoSuchConnection) as unknown:  # a status the library gives no reason for
        zorvapi.tcp_close(77)
    assert unknown.value.reason is None and str(unknown.value) == "tcp_close: status -2"


def test_the_driver_going_away_is_told_closes_the_library_and_init_opens_it_again(zorv_driver):
    gone = []

    class Watching(zorvapi.Handler):
        def on_driver_gone(self, reason):
            try:
                zorvapi.init(zorv_driver.name, self)  # the thread it runs on is ending: refused
            except RuntimeError:
                gone.append((reason, zorvapi.is_open()))

    handler = Watching()
    zorvapi.init(zorv_driver.name, handler)
    zorv_driver.queue_messages([testing.tcp_connected(1)])
    assert zorv_driver.wait_for_requests(1)
    assert zorvapi.is_open() and zorvapi.connection_count() == 1
    zorv_driver.drop_connections()

    assert eventually(lambda: gone)
    ((reason, open_then),) = gone
    assert "read from the driver" in reason and open_then is False
    assert not zorvapi.is_open()
    with pytest.raises(zorvapi.DriverGone) as raised:
        zorvapi.tcp_post_send(1, b"x")
    assert isinstance(raised.value, zorvapi.NotOpen) and raised.value.reason == reason
    with pytest.raises(zorvapi.DriverGone):
        zorvapi.connection_count()

    zorvapi.init(zorv_driver.name, handler)  # the driver is back: open again
    assert zorvapi.is_open() and zorvapi.connection_count() == 0
    zorv_driver.queue_messages([testing.tcp_connected(2)])
    assert zorv_driver.wait_for_requests(2)
    zorvapi.free()
    assert len(gone) == 1  # a free is not the driver going away


@pytest.mark.parametrize("release", [True, False])
def test_attach_releases_every_filtered_connection_before_it_frees(zorv_driver, release):
    class Endpoints(zorvapi.Handler):
        created = []

        def on_udp_created(self, endpoint):
            self.created.append(endpoint)

    handler = Endpoints()
    with zorvapi.attach(zorv_driver.name, handler, release=release):
        zorv_driver.queue_messages([testing.tcp_connected(1), testing.tcp_connected(2, flags=0),
                                    testing.udp_created(3)])
        assert zorv_driver.wait_for_requests(2)  # the address queries
        # The endpoint comes last in the batch: the release must find it too.
        assert eventually(lambda: zorvapi.connection_count() == 2 and len(handler.created) == 1)
    codes = [(r.code, r.id) for r in zorv_driver.writes()]
    if release:  # the filtered connection and the endpoint; not the unfiltered one
        assert codes[:2] == [(testing.DELETE_RULES, 0), (testing.TCP_SUSPEND, 1)]
        assert sorted(codes[2:]) == [(testing.TCP_RESUME, 1), (testing.TCP_DISABLE_FILTERING, 1),
                                     (testing.UDP_DISABLE_FILTERING, 3)]
        assert codes.index((testing.TCP_DISABLE_FILTERING, 1)) < codes.index((testing.TCP_RESUME, 1))
    else:
        assert codes == []
    assert not zorvapi.is_open()


def test_attach_frees_even_when_the_release_fails(zorv_driver, caplog, monkeypatch):
    def time_ran_out():
        raise zorvapi.Failed("disable_filtering: status -1")

    monkeypatch.setattr(zorvapi, "disable_filtering", time_ran_out)  # as after its 30 s
    with zorvapi.attach(zorv_driver.name, zorvapi.Handler()):
        pass
    assert not zorvapi.is_open()
    assert any("not every connection could be released" in r.getMessage() for r in caplog.records)


def test_a_forked_child_forgets_the_parents_session_and_exits(tmp_path):
    # In a process of its own: the child must run the interpreter's exit, free included.
    script = textwrap.dedent("""
        import os, sys, zorvapi
        from zorvapi import testing
        root = testing.HostRoot()
        driver = testing.DriverDouble("forking")
        zorvapi.init("forking", zorvapi.Handler())
        pid = os.fork()
        if pid == 0:
            assert not zorvapi.is_open()
            zorvapi.free()  # at once: the reader thread is the parent's
            try:
                zorvapi.connection_count()
                sys.exit("connection_count in the child did not raise")
            except zorvapi.NotOpen:
                pass
            try:
                zorvapi.init("forking", zorvapi.Handler())
                sys.exit("init in the child did not raise")
            except zorvapi.NotOpen:
                pass
            sys.exit(0)  # and the exit-time free
        import time
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.exit("the child did not exit")
        if status != 0:
            sys.exit(f"the child ended with {status:#x}")
        # The parent's session is untouched: its events still come and its requests still go.
        driver.queue_messages([testing.tcp_connected(1), testing.tcp_receive(1, b"after")])
        assert driver.wait_for_requests(2), driver.requests()
        assert driver.requests()[1].data == b"after"
        assert zorvapi.is_open()
        zorvapi.free()
        driver.close()
        root.close()
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], env=dict(os.environ), capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr
