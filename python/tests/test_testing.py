"""zorvapi.testing, the test kit from Python: the double's outcomes, the event builders both
ways, and the replay of a session recorded through zorvnet."""

import os
import threading

import pytest

import zorvapi
import zorvapi.http
from zorvapi import testing
from conftest import eventually

RECORDED_SESSION = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "install", "rewrite-session.trace")


def test_a_refused_open_fails_init_with_the_drivers_error(zorv_driver):
    zorv_driver.set_open_answer(5)
    with pytest.raises(zorvapi.Failed) as refused:
        zorvapi.init(zorv_driver.name, zorvapi.Handler())
    assert "access denied (5)" in refused.value.reason
    zorv_driver.set_open_answer(0)
    zorvapi.init(zorv_driver.name, zorvapi.Handler())
    assert zorv_driver.open_connections() == 1


def test_write_outcomes_reach_the_caller(zorv_driver):
    zorvapi.init(zorv_driver.name, zorvapi.Handler())
    zorv_driver.queue_write_rule(testing.WriteRule.fail(31))
    with pytest.raises(zorvapi.WriteError):
        zorvapi.add_rule(zorvapi.Rule(protocol=6))
    zorvapi.add_rule(zorvapi.Rule(protocol=17))  # the one-shot rule is used up

    assert not zorv_driver.release_write()  # none pending
    zorv_driver.set_write_rule(testing.WriteRule.pend())
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(_raised(zorvapi.delete_rules)))
    thread.start()
    assert zorv_driver.wait_for_writes_pending(1)
    assert zorv_driver.release_write(testing.WriteRule.fail(5))
    thread.join(testing.LIMIT)
    assert outcome == [zorvapi.Failed]
    writes = zorv_driver.writes()
    assert [w.code for w in writes] == [testing.ADD_RULE_LAST, testing.ADD_RULE_LAST, testing.DELETE_RULES]
    assert writes[0].payload[0] == 6 and writes[1].payload[0] == 17


def _raised(function):
    try:
        function()
    except zorvapi.Error as error:
        return type(error)
    return None


def test_events_built_here_reach_the_handler_and_its_posts_decode(zorv_driver):
    seen = []

    class Echo(zorvapi.Handler):
        def on_tcp_connected(self, connection):
            seen.append(connection)

        def on_udp_created(self, endpoint):
            seen.append(endpoint)

        def on_udp_receive(self, id, remote, data, options):
            seen.append((remote, data, options.flags, options.data))
            return data[::-1]

    zorv_driver.set_address_answer(testing.AddressAnswer.fill(("10.0.0.1", 40001)))
    zorvapi.init(zorv_driver.name, Echo())
    zorv_driver.queue_messages([
        testing.tcp_connected(1, remote=("2001:db8::7", 443), pid=4321, direction=zorvapi.Direction.IN),
        testing.udp_created(2, local=("127.0.0.1", 5353), pid=99),
        testing.udp_receive(2, ("192.0.2.9", 53), b"datagram", flags=0x11, options=b"opt"),
    ])
    assert zorv_driver.wait_for_requests(2)
    connection, endpoint, datagram = seen
    assert (connection.pid, connection.direction, connection.remote) == (4321, zorvapi.Direction.IN, ("2001:db8::7", 443))
    assert connection.local == ("10.0.0.1", 40001)  # the address query's answer
    assert (endpoint.id, endpoint.pid, endpoint.local) == (2, 99, ("127.0.0.1", 5353))
    assert datagram == (("192.0.2.9", 53), b"datagram", 0x11, b"opt")
    query, posted = zorv_driver.requests()
    assert query.kind == "ioctl" and query.ioctl_code == testing.QUERY_TCP_ADDRESS and query.query_id == 1
    assert (posted.code, posted.id, posted.valid) == (testing.UDP_RECEIVE, 2, True)
    assert (posted.remote, posted.data, posted.udp_flags, posted.udp_options) == (("192.0.2.9", 53), b"margatad",
                                                                                  0x11, b"opt")


@pytest.mark.parametrize("replacement, at_end, difference", [
    (b"zorvapi", None, ""),                                    # as recorded: matched
    (b"there", None, "recorded write of code 2"),              # another replacement: the first receive differs
    (b"zorvapi", zorvapi.disable_filtering, "replay made 19"),  # at_end ran: one request more (its rules deletion)
])
def test_a_recorded_session_replays_to_the_handler(zorv_driver, replacement, at_end, difference):
    # Recorded through zorvnet with zorv_rewrite world zorvapi: three clients, each answered
    # "hello world, <request> world". The Python rewrite makes the same requests.
    handler = zorvapi.http.RewriteHandler(b"world", replacement)
    zorvapi.init(zorv_driver.name, handler)
    report = zorv_driver.replay(RECORDED_SESSION, at_end=at_end)
    assert report.matched is (difference == ""), report.difference
    assert difference in report.difference
    assert handler.replacements == 6


def test_a_file_that_is_not_a_trace_is_refused(zorv_driver, tmp_path):
    zorvapi.init(zorv_driver.name, zorvapi.Handler())
    bad = tmp_path / "not.trace"
    bad.write_bytes(b"not a trace at all")
    with pytest.raises(OSError, match="not.trace"):
        zorv_driver.replay(bad)


def test_dropped_connections_end_the_reader_and_a_new_open_is_served(zorv_driver):
    zorvapi.init(zorv_driver.name, zorvapi.Handler())
    assert zorv_driver.wait_for_reads_waiting(1)
    zorv_driver.drop_connections()
    assert eventually(lambda: not zorvapi.is_open())
    zorvapi.init(zorv_driver.name, zorvapi.Handler())
    assert zorv_driver.open_connections() == 1 and zorv_driver.wait_for_reads_waiting(1)
